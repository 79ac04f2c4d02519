# The chart gadget, its editor and links.
[chart]
# A result table [columns, records, extras] as a chart document in applet parameters, with an
# inline SVG bar chart of the same rows for browsers without applets.
import web.tags
piece_chars = 512
default_colors = ['#336699', '#99ccff', '#cc6633', '#669933', '#996699']
def idiv(a, b):
    # Integers divide by doubling and subtraction (the values are byte counts, all positive).
    ds = []
    bits = []
    d = b
    bit = 1
    while d <= a:
        ds.append(d)
        bits.append(bit)
        d = d + d
        bit = bit + bit
    q = 0
    i = len(ds) - 1
    while i >= 0:
        if a >= ds[i]:
            a = a - ds[i]
            q = q + bits[i]
        i = i - 1
    return q
def series_color(s, k):
    if s.has_key('color'):
        return s['color']
    if k < len(default_colors):
        return default_colors[k]
    return default_colors[0]
def attr(name, value):
    return ' ' + name + '="' + web.tags.esc(value) + '"'
def colnum(columns, name):
    i = 0
    for c in columns:
        if c['name'] == name:
            return i
        i = i + 1
    raise KeyError, name
def sorted_rows(records, index, descending):
    # Stable: by the column, then by position.
    out = []
    for r in records:
        i = len(out)
        if descending:
            while i > 0 and out[i - 1][index] < r[index]:
                i = i - 1
        else:
            while i > 0 and out[i - 1][index] > r[index]:
                i = i - 1
        out = out[0:i] + [r] + out[i:]
    return out
def share_name(label):
    rest = label[2:]
    at = find(rest, '\\')
    if at >= 0:
        rest = rest[at + 1:]
    return rest
def visible_series(style):
    out = []
    for s in style.get('series', []):
        if s.get('visible', 1):
            out.append(s)
    return out
def document(style, columns, rows):
    pieces = ['<?xml version="1.0"?>']
    title = style.get('title', '')
    shown = style.get('displaytitle', 'no')
    if title <> '':
        shown = 'yes'
    pieces.append('<graph' + attr('type', '2D') + attr('displaytitle', shown) + attr('title', title) + attr('displaylegend', style.get('displaylegend', 'yes')) + attr('displaystatusbar', style.get('displaystatusbar', 'no')) + '>')
    axes = style.get('axis', {})
    series = visible_series(style)
    bars = 0
    for s in series:
        if s.get('style', 'bar') == 'bar':
            bars = bars + 1
    if axes.has_key('x1'):
        x = axes['x1']
        head = '<axis' + attr('location', 'x1')
        scale = x.get('scale', 'no')
        head = head + attr('scale', scale) + attr('datatype', x.get('datatype', 'number')) + attr('title', x.get('title', ''))
        if bars < 2:
            head = head + attr('bargroupline', 'no')
        head = head + attr('color', x.get('color', '#000000')) + attr('ticlines', style.get('axislines', 5)) + '>'
        pieces.append(head)
        if x.has_key('lookup'):
            li = colnum(columns, x['lookup'])
            n = 0
            for r in rows:
                n = n + 1
                label = str(r[li])
                if label[0:2] == '\\\\':
                    pieces.append('<tic' + attr('at', n) + attr('short', share_name(label)) + attr('long', label) + '/>')
                else:
                    pieces.append('<tic' + attr('at', n) + attr('short', label) + '/>')
        pieces.append('</axis>')
    y1 = 0
    y2 = 0
    for s in series:
        if s.get('yaxis', 'y1') == 'y2':
            y2 = 1
        else:
            y1 = 1
    for name in ['y1', 'y2']:
        a = axes.get(name, {})
        location = name
        if name == 'y2' and y1 == 0:
            location = 'y1'
        wanted = y1
        if name == 'y2':
            wanted = y2
        if wanted:
            pieces.append('<axis' + attr('location', location) + attr('datatype', a.get('datatype', 'number')) + attr('MinimizeTics', a.get('minimizetics', 'no')) + attr('color', a.get('color', '#000000')) + attr('title', a.get('title', '')) + '/>')
    xv = -1
    if axes.has_key('x1') and axes['x1'].has_key('xvalues') and not axes['x1'].has_key('lookup'):
        xv = colnum(columns, axes['x1']['xvalues'])
    k = 0
    for s in series:
        si = colnum(columns, s['source'])
        color = series_color(s, k)
        k = k + 1
        pieces.append('<series' + attr('style', s.get('style', 'bar')) + attr('color', color) + attr('yaxis', s.get('yaxis', 'y1')) + attr('width', s.get('width', '1')) + attr('name', columns[si]['show']) + '>')
        n = 0
        for r in rows:
            n = n + 1
            xval = n
            if xv >= 0:
                xval = r[xv]
            pieces.append('<value' + attr('x', xval) + attr('y', r[si]) + '/>')
        pieces.append('</series>')
    pieces.append('</graph>')
    return pieces
def pack(pieces):
    # Parameters of at most piece_chars characters, cut only between pieces.
    params = []
    current = ''
    for p in pieces:
        cut = 0
        if p == '':
            cut = 1
        if len(current) + len(p) > piece_chars:
            cut = 1
        if current <> '' and cut:
            params.append(current)
            current = ''
        current = current + p
    if current <> '':
        params.append(current)
    return params
def bytes_text(v):
    # A byte count scaled by 1024 with one decimal: "931.5 GB".
    units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
    f = float(v)
    k = 0
    last = len(units) - 1
    while f >= float(1024) and k < last:
        f = f / float(1024)
        k = k + 1
    if k == 0:
        return str(v) + ' B'
    return '%.1f %s' % (f, units[k])
def value_text(datatype, v):
    if datatype == 'byte':
        return bytes_text(v)
    return '%,i' % v
def half(n):
    return long(float(n) / float(2))
def text_width(text, size):
    # An estimate on the wide side (Verdana and its stand-ins): labels are cut to fit by it.
    n = len(text)
    w = float(n) * float(size)
    w = w * float(72)
    w = w / float(100)
    return long(w) + 1
def fitted(text, room, size):
    # The text, or its end after an ellipsis, within `room` pixels.
    if text_width(text, size) <= room:
        return text
    # (a break would not skip the rest of the pass)
    keep = len(text)
    going = 1
    while going:
        need = text_width(text[len(text) - keep:], size) + size
        if need <= room or keep == 0:
            going = 0
        else:
            keep = keep - 1
    return '...' + text[len(text) - keep:]
def hex_value(text):
    # (texts are no sequences here: one character at a time by its index)
    t = lower(text)
    n = 0
    i = 0
    while i < len(t):
        d = find('0123456789abcdef', t[i:i + 1])
        if d < 0:
            return -1
        n = n * 16
        n = n + d
        i = i + 1
    return n
def ink(color):
    # The fill of a text drawn on `color`: white on a dark colour, black on a light one; a colour
    # not given as "#rrggbb" gets black with a white outline, readable on either.
    c = str(color)
    r = -1
    g = -1
    b = -1
    if len(c) == 7 and c[0:1] == '#':
        r = hex_value(c[1:3])
        g = hex_value(c[3:5])
        b = hex_value(c[5:7])
    if r < 0 or g < 0 or b < 0:
        return ' fill="#000000" stroke="#ffffff" stroke-width="3" paint-order="stroke"'
    # Perceived brightness, 0 to 255000 (one operation a step: no precedence).
    light = r * 299
    gl = g * 587
    bl = b * 114
    light = light + gl
    light = light + bl
    if light < 150000:
        return ' fill="#ffffff"'
    return ' fill="#000000"'
def svg_text(x, y, size, anchor, text, extra):
    return '<text x="' + str(x) + '" y="' + str(y) + '" font-size="' + str(size) + '" font-family="Verdana, sans-serif" text-anchor="' + anchor + '"' + extra + '>' + web.tags.esc(text) + '</text>'
def svg(style, columns, rows, total, first):
    # The same chart for browsers without applets: title, legend, value axis with its tick lines,
    # one group of bars per row with its value, row labels that never overlap, a status bar.
    series = visible_series(style)
    axes = style.get('axis', {})
    li = -1
    if axes.has_key('x1') and axes['x1'].has_key('lookup'):
        li = colnum(columns, axes['x1']['lookup'])
    datatype = axes.get('y1', {}).get('datatype', 'number')
    height = long(style.get('height', 400))
    width = 960
    title = style.get('title', '')
    shown = style.get('displaytitle', 'no')
    if title <> '':
        shown = 'yes'
    top_margin = 12
    if shown == 'yes':
        top_margin = top_margin + 22
    legend = 0
    if style.get('displaylegend', 'yes') == 'yes':
        legend = 1
    if legend:
        top_margin = top_margin + 20
    # Room above the tallest bar for its value.
    top_margin = top_margin + 16
    bottom_margin = 34
    status = 0
    if style.get('displaystatusbar', 'no') == 'yes':
        status = 1
    if status:
        bottom_margin = bottom_margin + 20
    left = 84
    plot = height - top_margin - bottom_margin
    if plot < 10:
        plot = 10
    plot_width = width - left - 16
    top = 0
    for r in rows:
        for s in series:
            v = r[colnum(columns, s['source'])]
            if v > top:
                top = v
    group = plot_width
    if len(rows) > 0:
        group = long(float(plot_width) / float(len(rows)))
    bar = 40
    if len(series) > 0:
        bar = long(float(group - 12) / float(len(series)))
    if bar > 120:
        bar = 120
    if bar < 2:
        bar = 2
    base = top_margin + plot
    print '<svg xmlns="http://www.w3.org/2000/svg" class="chart-fallback" viewBox="0 0 ' + str(width) + ' ' + str(height) + '" width="' + web.tags.esc(style.get('width', '100%')) + '" height="' + str(height) + '" preserveAspectRatio="xMinYMin meet" data-plot="' + str(plot) + '" data-top="' + str(top) + '" data-base="' + str(base) + '">'
    if shown == 'yes':
        print svg_text(half(width), 22, 15, 'middle', title, ' font-weight="bold" class="title"')
    if legend:
        x = left
        y = top_margin - 26
        k = 0
        for s in series:
            name = columns[colnum(columns, s['source'])]['show']
            print '<rect class="legend" x="' + str(x) + '" y="' + str(y - 10) + '" width="12" height="12" fill="' + web.tags.esc(series_color(s, k)) + '"/>'
            print svg_text(x + 16, y, 12, 'start', name, ' class="legend"')
            x = x + 16 + text_width(name, 12) + 24
            k = k + 1
    # The value axis: "axislines" tick lines from the base up to the largest value.
    lines = long(style.get('axislines', 5))
    if lines < 1:
        lines = 1
    i = 1
    while i <= lines:
        y = base - long(float(plot) * float(i) / float(lines))
        v = long(float(top) * float(i) / float(lines))
        print '<line class="tick" x1="' + str(left) + '" y1="' + str(y) + '" x2="' + str(left + plot_width) + '" y2="' + str(y) + '" stroke="#cccccc"/>'
        print svg_text(left - 6, y + 4, 11, 'end', value_text(datatype, v), ' class="ylabel"')
        i = i + 1
    print '<line class="axis" x1="' + str(left) + '" y1="' + str(top_margin) + '" x2="' + str(left) + '" y2="' + str(base) + '" stroke="#000000"/>'
    print '<line class="axis" x1="' + str(left) + '" y1="' + str(base) + '" x2="' + str(left + plot_width) + '" y2="' + str(base) + '" stroke="#000000"/>'
    n = 0
    for r in rows:
        k = 0
        # (the language has no precedence and parentheses make tuples: one operation a step)
        gx = n * group
        gx = left + gx
        used = bar * len(series)
        start = gx + half(group - used)
        label = ''
        if li >= 0:
            label = str(r[li])
        for s in series:
            si = colnum(columns, s['source'])
            v = r[si]
            h = 0
            if top > 0:
                scaled = v * plot
                h = idiv(scaled + idiv(top, 2), top)
            color = series_color(s, k)
            x = k * bar
            x = start + x
            print '<rect class="bar" data-series="' + web.tags.esc(s['source']) + '" data-row="' + web.tags.esc(label) + '" data-value="' + str(v) + '" x="' + str(x) + '" y="' + str(base - h) + '" width="' + str(bar - 2) + '" height="' + str(h) + '" fill="' + web.tags.esc(color) + '"><title>' + web.tags.esc(columns[si]['show'] + ': ' + value_text(datatype, v)) + '</title></rect>'
            # The value above its bar; turned up the bar when the bar is too narrow for it, inside
            # the bar in an ink that stands out from the bar's colour when the bar is tall
            # enough, else above it on the page's white.
            text = value_text(datatype, v)
            cx = x + half(bar - 2)
            if text_width(text, 11) <= bar:
                print svg_text(cx, base - h - 4, 11, 'middle', text, ' class="value"')
            else:
                ty = base - 4
                extra = ''
                if text_width(text, 10) + 8 <= h:
                    extra = ink(color)
                else:
                    ty = base - h - 4
                print svg_text(cx + 4, ty, 10, 'start', text, ' class="value"' + extra + ' transform="rotate(-90 ' + str(cx + 4) + ' ' + str(ty) + ')"')
            k = k + 1
        if li >= 0:
            short = label
            if short[0:2] == '\\\\':
                short = share_name(short)
            print '<text class="xlabel" x="' + str(gx + half(group)) + '" y="' + str(base + 16) + '" font-size="11" font-family="Verdana, sans-serif" text-anchor="middle"><title>' + web.tags.esc(label) + '</title>' + web.tags.esc(fitted(short, group - 6, 11)) + '</text>'
        n = n + 1
    if status:
        sort = style.get('sort', [])
        text = 'All ' + str(total) + ' Rows Visible'
        if len(rows) < total:
            text = 'Rows ' + str(first + 1) + ' .. ' + str(first + len(rows)) + ' of ' + str(total)
        if len(sort) > 0:
            order = 'ascending'
            if sort[0][1] == 'D':
                order = 'descending'
            text = text + ', sorted by ' + sort[0][0] + ' ' + order
        print '<rect class="statusbar" x="0" y="' + str(height - 18) + '" width="' + str(width) + '" height="18" fill="#eeeeee"/>'
        print svg_text(6, height - 5, 11, 'start', text, ' class="statusbar"')
    print '</svg>'
def draw(state, layout, helpers):
    style = layout.get('style', {})
    table = state['module'](style['module'])['graph'](state, layout)
    columns = table[0]
    records = table[1]
    if len(records) == 0:
        print '<p>No rows.</p>'
        return
    sort = style.get('sort', [])
    rows = records
    if len(sort) > 0:
        descending = 0
        if sort[0][1] == 'D':
            descending = 1
        rows = sorted_rows(records, colnum(columns, sort[0][0]), descending)
    limit = long(style.get('limit', 0))
    first = long(layout.get('window', 0))
    total = len(rows)
    if limit > 0:
        rows = rows[first:first + limit]
    params = pack(document(style, columns, rows))
    print '<applet code="jGraph.class" codebase="' + web.tags.esc(state['options']['classes_url']) + '" width="' + web.tags.esc(style.get('width', '100%')) + '" height="' + web.tags.esc(style.get('height', 400)) + '">'
    n = 0
    for p in params:
        n = n + 1
        print '<param name="line' + str(n) + '" value="' + web.tags.esc(p) + '">'
    svg(style, columns, rows, total, first)
    print '</applet>'
    print '<table width="100%" cellspacing="0" cellpadding="2"><tr><td>',
    if helpers.has_key('footer_left'):
        helpers['footer_left'](state, layout)
    elif limit == 0 or total <= limit:
        print 'All ' + str(total) + ' Rows' + ' Visible',
    else:
        print 'Rows ' + str(first + 1) + ' .. ' + str(first + len(rows)) + ' of ' + str(total),
        if first > 0:
            web.tags.tag_a(state, ['chart.links', 'window', layout['name'], str(first - limit)], {}, '&lt;&lt;')
        if first + limit < total:
            web.tags.tag_a(state, ['chart.links', 'window', layout['name'], str(first + limit)], {}, '&gt;&gt;')
    print '</td><td align="right">',
    if layout.get('flag_edit_mode', 0):
        web.tags.tag_a(state, ['chart.links', 'edit_hide', layout['name']], {}, 'Hide Options')
    else:
        web.tags.tag_a(state, ['chart.links', 'edit_show', layout['name']], {}, 'Options')
    print '</td></tr></table>'
    if layout.get('flag_edit_mode', 0):
        import chart.edit
        chart.edit.draw(state, layout, columns)
[chart.edit]
import web.tags
import chart
def selected(value, choice):
    if value == choice:
        return ' selected'
    return ''
def draw(state, layout, columns):
    style = layout.get('style', {})
    esc = web.tags.esc
    web.tags.tag_form(state, ['chart.edit', 'apply', layout['name']], {'tags': 'chartedit'})
    print '<table cellpadding="2">'
    print '<tr><td>Width</td><td><select name="width">',
    for w in ['100%', '75%', '50%', '400', '600', '800']:
        sel = ''
        if str(style.get('width', '100%')) == w:
            sel = ' selected'
        print '<option' + sel + '>' + w + '</option>',
    print '</select></td></tr>'
    print '<tr><td>Height</td><td><input size="6" name="height" value="' + esc(style.get('height', 400)) + '"></td></tr>'
    print '<tr><td>Axis lines</td><td><input size="6" name="axislines" value="' + esc(style.get('axislines', 5)) + '"></td></tr>'
    print '<tr><td>Rows</td><td><input size="6" name="limit" value="' + esc(style.get('limit', 0)) + '"></td></tr>'
    # The stored order is preselected, so OK without a change keeps it.
    sort = style.get('sort', [])
    field = ''
    order = 'A'
    if len(sort) > 0:
        field = sort[0][0]
        order = sort[0][1]
    print '<tr><td>Sort</td><td><select name="sortfield">',
    for c in columns:
        print '<option' + selected(c['name'], field) + '>' + esc(c['name']) + '</option>',
    print '</select><select name="sortorder"><option' + selected(order, 'A') + '>A</option><option' + selected(order, 'D') + '>D</option></select></td></tr>'
    for entry in [('Legend', 'displaylegend', 'yes'), ('Status bar', 'displaystatusbar', 'no')]:
        now = style.get(entry[1], entry[2])
        if now <> 'yes':
            now = 'no'
        print '<tr><td>' + entry[0] + '</td><td><select name="' + entry[1] + '"><option' + selected(now, 'yes') + '>yes</option><option' + selected(now, 'no') + '>no</option></select></td></tr>'
    print '<tr><td>Series</td><td>Style</td><td>Width</td><td>Colour</td><td>Visible</td><td>Order</td></tr>'
    n = 0
    for s in style.get('series', []):
        p = 'series_' + str(n)
        # An empty colour keeps the series' colour, shown as the field's hint.
        print '<tr><td>' + esc(s['source']) + '</td><td><input size="6" name="' + p + '_style" value="' + esc(s.get('style', 'bar')) + '"></td><td><input size="3" name="' + p + '_width" value="' + esc(s.get('width', '1')) + '"></td><td><input size="8" name="' + p + '_color" value="' + esc(s.get('color', '')) + '" placeholder="' + esc(chart.series_color(s, n)) + '"></td><td><input size="2" name="' + p + '_visible" value="' + esc(s.get('visible', 1)) + '"></td><td><input size="2" name="' + p + '_order" value="' + str(n) + '"></td></tr>'
        n = n + 1
    print '</table><input type="submit" name="button" value="OK"><input type="submit" name="button" value="Apply"><input type="submit" name="button" value="Defaults"><input type="submit" name="button" value="Cancel"></form>'
def number(text, fallback):
    digits = '0123456789'
    if len(text) == 0:
        return fallback
    i = 0
    while i < len(text):
        if find(digits, text[i:i + 1]) < 0:
            return fallback
        i = i + 1
    return long(text)
def apply(state):
    post = state['post']
    name = state['url'][4]
    layout = state['session']['vd'][state['session']['pd']['name']][name]
    button = post.get('button', 'OK')
    if button == 'Cancel':
        return
    if button == 'Defaults':
        if layout.has_key('default_style'):
            layout['style'] = clone(layout['default_style'])
        return
    style = layout['style']
    if not layout.has_key('default_style'):
        layout['default_style'] = clone(style)
    for k in ['displaylegend', 'displaystatusbar']:
        if post.get(k, '') <> '':
            style[k] = post[k]
    w = post.get('width', '')
    if w == '':
        w = '100%'
    style['width'] = w
    style['height'] = number(post.get('height', ''), style.get('height', 400))
    style['axislines'] = number(post.get('axislines', ''), style.get('axislines', 5))
    limit = number(post.get('limit', ''), style.get('limit', 0))
    if limit <> style.get('limit', 0):
        layout['window'] = 0
    style['limit'] = limit
    if post.has_key('sortfield'):
        order = 'A'
        if post.get('sortorder', 'A') == 'D':
            order = 'D'
        style['sort'] = [(post['sortfield'], order)]
    series = style.get('series', [])
    n = 0
    keyed = []
    for s in series:
        p = 'series_' + str(n) + '_'
        # An empty field keeps what the series has (a colour left empty is no colour).
        for k in ['style', 'width', 'color']:
            if post.get(p + k, '') <> '':
                s[k] = post[p + k]
        if post.has_key(p + 'visible'):
            s['visible'] = number(post[p + 'visible'], 1)
        keyed.append((number(post.get(p + 'order', ''), n), n, s))
        n = n + 1
    keyed.sort()
    out = []
    for entry in keyed:
        out.append(entry[2])
    style['series'] = out
    if button == 'OK':
        layout['flag_edit_mode'] = 0
[chart.links]
def layout_of(state):
    return state['session']['vd'][state['session']['pd']['name']][state['url'][4]]
def edit_show(state):
    layout_of(state)['flag_edit_mode'] = 1
def edit_hide(state):
    layout_of(state)['flag_edit_mode'] = 0
def window(state):
    n = long(state['url'][5])
    if n < 0:
        n = 0
    layout_of(state)['window'] = n
def sortby(state):
    order = 'A'
    if state['url'][6] == 'D':
        order = 'D'
    layout_of(state)['style']['sort'] = [(state['url'][5], order)]
