# Value markup per column style: value(v, mode, column) with mode 0 (HTML), 1 (the plain value
# as text) or 4 (a cell of a spreadsheet document).
[format.strings]
# Styles "file" (the name after the last separator), "path", "fullname" (DOMAIN\name), "drive".
import web.tags
def last_part(text):
    at = len(text) - 1
    while at >= 0 and text[at:at + 1] <> '\\' and text[at:at + 1] <> '/':
        at = at - 1
    return text[at + 1:]
def plain(v, style):
    text = str(v)
    if style == 'file':
        return last_part(text)
    if style == 'drive':
        return upper(text)
    return text
def cell(text, kind):
    return '<Cell><Data ss:Type="' + kind + '">' + web.tags.esc(text) + '</Data></Cell>'
def value(v, mode, column):
    style = column.get('style', '')
    text = plain(v, style)
    if mode == 1:
        return text
    if mode == 4:
        return cell(text, 'String')
    esc = web.tags.esc
    if style == 'file':
        return '<span title="' + esc(str(v)) + '">' + esc(text) + '</span>'
    if style == 'path':
        return '<span class="path">' + esc(text) + '</span>'
    if style == 'fullname':
        at = find(text, '\\')
        if at >= 0:
            return '<b>' + esc(text[at + 1:]) + '</b> <font color="#808080">(' + esc(text[0:at]) + ')</font>'
        return '<b>' + esc(text) + '</b>'
    if style == 'drive':
        return '<b>' + esc(text) + '</b>'
    return esc(text)
[format.numbers]
# Styles "bytes" (scaled by 1024), "percent", "currency", "mode" (file mode bits); other numbers
# with the locale's grouping.
import web.tags
import format.strings
import format.flags
units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
def bytes_text(v):
    f = float(v)
    k = 0
    last = len(units) - 1
    while f >= float(1024) and k < last:
        f = f / float(1024)
        k = k + 1
    if k == 0:
        return str(v) + ' B'
    return '%.1f %s' % (f, units[k])
def mode_text(v):
    bits = [(256, 'r'), (128, 'w'), (64, 'x'), (32, 'r'), (16, 'w'), (8, 'x'), (4, 'r'), (2, 'w'), (1, 'x')]
    out = ''
    for b in bits:
        if format.flags.has_bit(v, b[0]):
            out = out + b[1]
        else:
            out = out + '-'
    return out
def plain(v, style):
    if v == None:
        return ''
    if style == 'bytes':
        return bytes_text(v)
    if style == 'percent':
        return '%.1f %%' % float(v)
    if style == 'currency':
        return '%C' % float(v)
    if style == 'mode':
        return mode_text(v)
    text = application('locale', 'integer', v)
    if text == None:
        return str(v)
    return text
def value(v, mode, column):
    style = column.get('style', '')
    if mode == 4:
        if style == 'mode' or v == None:
            return format.strings.cell(plain(v, style), 'String')
        return format.strings.cell(str(v), 'Number')
    text = plain(v, style)
    if mode == 1:
        return text
    return '<span style="white-space: nowrap;">' + web.tags.esc(text) + '</span>'
[format.dates]
# Styles "date", "datetime", "time", "weekday", or the column's own "mask" (date masks).
import date_formaing
import web.tags
import format.strings
masks = {'date': 'yyyy-mm-dd', 'datetime': 'yyyy-mm-dd HH:nn:ss', 'time': 'HH:nn:ss', 'weekday': 'dddd'}
def plain(v, column):
    if v == None or v == 0:
        return ''
    mask = column.get('mask', masks.get(column.get('style', 'datetime'), masks['datetime']))
    return date_formaing.execute_mask(v, mask)
def value(v, mode, column):
    text = plain(v, column)
    if mode == 1:
        return text
    if mode == 4:
        if text == '':
            return format.strings.cell('', 'String')
        return format.strings.cell(date_formaing.execute_mask(v, 'yyyy-mm-ddTHH:nn:ss'), 'DateTime')
    return '<span style="white-space: nowrap;">' + web.tags.esc(text) + '</span>'
[format.flags]
# A number of flag bits as the names of the bits set: the column's "flags" [(bit, name)], else
# the file attributes.
import web.tags
import format.strings
attributes = [(1, 'Read Only'), (2, 'Hidden'), (4, 'System'), (16, 'Directory'), (32, 'Archive'), (128, 'Normal'), (256, 'Temporary'), (512, 'Sparse'), (1024, 'Reparse Point'), (2048, 'Compressed'), (4096, 'Offline'), (8192, 'Not Indexed'), (16384, 'Encrypted')]
def has_bit(v, bit):
    # (the language has no bit operators: the bit's place in the whole quotient)
    q = long(float(v) / float(bit))
    if q % 2 == 1:
        return 1
    return 0
def plain(v, column):
    names = []
    for f in column.get('flags', attributes):
        if has_bit(v, f[0]):
            names.append(f[1])
    return join(names, ', ')
def value(v, mode, column):
    text = plain(v, column)
    if mode == 1:
        return text
    if mode == 4:
        return format.strings.cell(text, 'String')
    return web.tags.esc(text)
[format.trees]
# A tree path (a list of components, or a text with "\" between them) as its components.
import web.tags
import format.strings
def parts(v):
    if type(v) == 'ListType' or type(v) == 'TupleType':
        out = []
        for p in v:
            out.append(str(p))
        return out
    out = []
    for p in split(str(v), '\\'):
        if p <> '':
            out.append(p)
    return out
def value(v, mode, column):
    items = parts(v)
    if mode == 1:
        return join(items, '\\')
    if mode == 4:
        return format.strings.cell(join(items, '\\'), 'String')
    esc = web.tags.esc
    shown = []
    for p in items:
        shown.append(esc(p))
    return join(shown, ' <font color="#808080">&gt;</font> ')
