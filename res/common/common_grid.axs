# The table gadget with sorting, paging, editing and exports.
[grid]
# A result table [columns, records, extras] as an HTML table. Layout: "columns" ("*" every column
# with a heading, or a list of names), "length" (rows per window; 0 all), "window" (first row),
# "orders" ([(column, "A" or "D")]), "formats" (column -> a style of its own), "flag_edit_mode".
# Helpers: "shade" (row -> a colour or ''), "highlight" (row -> true for the highlighted row).
import web.tags
import format.strings
import format.numbers
import format.dates
import format.flags
import format.trees
shades = ['#eeeeee', '#dddddd']
highlight_color = '#ffff66'
def formatter(column):
    style = column.get('style', '')
    kind = column.get('type', 'String')
    if style == 'bytes' or style == 'percent' or style == 'currency' or style == 'mode':
        return format.numbers.value
    if style == 'date' or style == 'datetime' or style == 'time' or style == 'weekday':
        return format.dates.value
    if kind == 'I64' or kind == 'Int' or kind == 'Number':
        return format.numbers.value
    if kind == 'Date' or kind == 'DateTime':
        return format.dates.value
    if kind == 'Flags':
        return format.flags.value
    if kind == 'Tree':
        return format.trees.value
    return format.strings.value
def shown_columns(layout, table):
    # Positions of the columns the layout shows, in its order.
    wanted = layout.get('columns', '*')
    out = []
    if wanted == '*':
        i = 0
        for c in table[0]:
            if c.get('show', '') <> '':
                out.append(i)
            i = i + 1
        return out
    i = 0
    for c in table[0]:
        if c['name'] in wanted:
            out.append(i)
        i = i + 1
    return out
def column_of(table, i, layout):
    c = clone(table[0][i])
    formats = layout.get('formats', {})
    if formats.has_key(c['name']):
        c['style'] = formats[c['name']]
    return c
def sorted_records(table, orders):
    # Stable, by each order in turn (the first decides first).
    records = table[1]
    keys = []
    for o in orders:
        i = 0
        for c in table[0]:
            if c['name'] == o[0]:
                direction = 'A'
                if o[1] == 'D':
                    direction = 'D'
                keys.append((i, direction))
            i = i + 1
    if len(keys) == 0:
        return records
    out = []
    for r in records:
        at = len(out)
        going = 1
        while going:
            if at == 0:
                going = 0
            elif before(r, out[at - 1], keys):
                at = at - 1
            else:
                going = 0
        out = out[0:at] + [r] + out[at:]
    return out
def before(a, b, keys):
    # True when record a goes before record b.
    for k in keys:
        x = a[k[0]]
        y = b[k[0]]
        if x <> y:
            # (a comparison is no value to return: each answer is a statement of its own)
            if k[1] == 'D':
                if x > y:
                    return 1
                return 0
            if x < y:
                return 1
            return 0
    return 0
def window_of(layout, total):
    length = long(layout.get('length', 0))
    first = long(layout.get('window', 0))
    if length <= 0:
        return (0, total)
    if first >= total:
        first = 0
    last = first + length
    if last > total:
        last = total
    return (first, last)
def draw(state, layout, table, helpers):
    esc = web.tags.esc
    name = layout['name']
    columns = shown_columns(layout, table)
    orders = layout.get('orders', [])
    records = sorted_records(table, orders)
    total = len(records)
    span = window_of(layout, total)
    print '<table class="grid" width="100%" cellspacing="0" cellpadding="2" border="0"><tr>'
    for i in columns:
        c = table[0][i]
        order = 'A'
        mark = ''
        if len(orders) > 0 and orders[0][0] == c['name']:
            if orders[0][1] == 'A':
                order = 'D'
                mark = ' &#9650;'
            else:
                mark = ' &#9660;'
        print '<th class="gshaded" align="left">',
        web.tags.tag_a(state, ['grid.link_sort', 'sort', name, c['name'], order], {'hint': 'Sort by ' + c.get('show', c['name'])}, esc(c.get('show', c['name'])) + mark)
        print '</th>',
    print '</tr>'
    n = 0
    at = span[0]
    while at < span[1]:
        r = records[at]
        color = shades[n % 2]
        if helpers.has_key('shade'):
            own = helpers['shade'](r)
            if own <> '':
                color = own
        if helpers.has_key('highlight') and helpers['highlight'](r):
            color = highlight_color
        print '<tr bgcolor="' + color + '">',
        for i in columns:
            c = column_of(table, i, layout)
            fmt = formatter(c)
            print '<td>' + fmt(r[i], 0, c) + '</td>',
        print '</tr>'
        n = n + 1
        at = at + 1
    print '</table>'
    print '<table width="100%" cellspacing="0" cellpadding="2"><tr><td>',
    length = long(layout.get('length', 0))
    if length <= 0 or total <= length:
        print 'All ' + str(total) + ' Rows Visible',
    else:
        print 'Rows ' + str(span[0] + 1) + ' .. ' + str(span[1]) + ' of ' + str(total),
        if span[0] > 0:
            back = span[0] - length
            if back < 0:
                back = 0
            web.tags.tag_a(state, ['grid.link_window', 'window', name, str(back)], {'hint': 'Previous rows'}, '&lt;&lt;')
        if span[1] < total:
            web.tags.tag_a(state, ['grid.link_window', 'window', name, str(span[1])], {'hint': 'Next rows'}, '&gt;&gt;')
    print '</td><td align="right">',
    if layout.get('flag_edit_mode', 0):
        web.tags.tag_a(state, ['grid.link_window', 'edit_hide', name], {}, 'Hide Columns')
    else:
        web.tags.tag_a(state, ['grid.link_window', 'edit_show', name], {}, 'Columns')
    print '</td></tr></table>'
    if layout.get('flag_edit_mode', 0):
        import grid.edit
        grid.edit.draw(state, layout, table)
[grid.edit]
# The column chooser: one check box per column with a heading, ticked when shown.
import web.tags
import grid
def draw(state, layout, table):
    esc = web.tags.esc
    shown = grid.shown_columns(layout, table)
    web.tags.tag_form(state, ['grid.edit_submit', 'apply', layout['name']], {'tags': 'gridedit'})
    i = 0
    for c in table[0]:
        if c.get('show', '') <> '':
            ticked = ''
            if i in shown:
                ticked = ' checked'
            print '<input type="checkbox" name="col_' + esc(c['name']) + '" value="1"' + ticked + '> ' + esc(c['show']) + '<br>'
        i = i + 1
    print '<input type="submit" name="button" value="OK"><input type="submit" name="button" value="Cancel"></form>'
[grid.edit_submit]
# The chooser's post: the ticked columns in table order ("Cancel" keeps the layout).
def layout_of(state):
    return state['session']['vd'][state['session']['pd']['name']][state['url'][4]]
def apply(state):
    post = state['post']
    layout = layout_of(state)
    if post.get('button', 'OK') == 'Cancel':
        return
    names = []
    for k in post.keys():
        if k[0:4] == 'col_' and post[k] == '1':
            names.append(k[4:])
    names.sort()
    if len(names) == 0:
        layout['columns'] = '*'
    else:
        layout['columns'] = names
    layout['flag_edit_mode'] = 0
[grid.link_sort]
# URL items: "sort", the gadget, the column, "A" or "D".
def layout_of(state):
    return state['session']['vd'][state['session']['pd']['name']][state['url'][4]]
def sort(state):
    order = 'A'
    if state['url'][6] == 'D':
        order = 'D'
    layout = layout_of(state)
    layout['orders'] = [(state['url'][5], order)]
    layout['window'] = 0
[grid.link_window]
# URL items: "window", the gadget, the first row; or "edit_show" / "edit_hide" and the gadget.
def layout_of(state):
    return state['session']['vd'][state['session']['pd']['name']][state['url'][4]]
def window(state):
    n = long(state['url'][5])
    if n < 0:
        n = 0
    layout_of(state)['window'] = n
def edit_show(state):
    layout_of(state)['flag_edit_mode'] = 1
def edit_hide(state):
    layout_of(state)['flag_edit_mode'] = 0
[grid.export_csv]
# The table's shown columns as "text/csv": a heading line, then one line per record, fields
# quoted when they hold a comma, a quote or a line break.
import grid
def quoted(text):
    if find(text, ',') >= 0 or find(text, '"') >= 0 or find(text, '\n') >= 0 or find(text, '\r') >= 0:
        return '"' + join(split(text, '"'), '""') + '"'
    return text
def export(state, layout, table):
    state['reply'] = ['HTTP/1.0 200 OK', 'Server: TFSRM/3.0', 'MIME-version: 1.0', 'Content-type: text/csv', 'Content-Disposition: attachment; filename="' + layout.get('name', 'table') + '.csv"']
    columns = grid.shown_columns(layout, table)
    heads = []
    for i in columns:
        heads.append(quoted(table[0][i].get('show', table[0][i]['name'])))
    print join(heads, ',')
    for r in grid.sorted_records(table, layout.get('orders', [])):
        fields = []
        for i in columns:
            c = grid.column_of(table, i, layout)
            fmt = grid.formatter(c)
            fields.append(quoted(fmt(r[i], 1, c)))
        print join(fields, ',')
[grid.export_excel]
# The same table as a spreadsheet document (XML Spreadsheet), "application/vnd.ms-excel".
import grid
import web.tags
def export(state, layout, table):
    state['reply'] = ['HTTP/1.0 200 OK', 'Server: TFSRM/3.0', 'MIME-version: 1.0', 'Content-type: application/vnd.ms-excel', 'Content-Disposition: attachment; filename="' + layout.get('name', 'table') + '.xls"']
    columns = grid.shown_columns(layout, table)
    print '<?xml version="1.0"?>'
    print '<Workbook xmlns="urn:schemas-microsoft-com:office:spreadsheet" xmlns:ss="urn:schemas-microsoft-com:office:spreadsheet">'
    print '<Worksheet ss:Name="' + web.tags.esc(layout.get('name', 'table')) + '"><Table>'
    print '<Row>',
    for i in columns:
        print '<Cell><Data ss:Type="String">' + web.tags.esc(table[0][i].get('show', table[0][i]['name'])) + '</Data></Cell>',
    print '</Row>'
    for r in grid.sorted_records(table, layout.get('orders', [])):
        print '<Row>',
        for i in columns:
            c = grid.column_of(table, i, layout)
            fmt = grid.formatter(c)
            print fmt(r[i], 4, c),
        print '</Row>'
    print '</Table></Worksheet></Workbook>'
