# Gadget placement and the tools over result tables.
[skins.gadgets]
# Layouts live in the session's "vd" per page name and gadget name: stored choices win over the
# defaults a page gives.
def add_gadget(state, name, draw, settings):
    vd = state['session']['vd']
    page = state['session']['pd']['name']
    if not vd.has_key(page):
        vd[page] = {}
    layouts = vd[page]
    if not layouts.has_key(name):
        layouts[name] = {}
    g = layouts[name]
    g['name'] = name
    for k in settings.get('*', []):
        if g.has_key(k):
            del g[k]
    overrides = state.get('overrides', {}).get(name, {})
    for k in overrides.keys():
        g[k] = overrides[k]
    for k in settings.keys():
        if k <> '*' and not g.has_key(k):
            g[k] = settings[k]
    # The drawing function is not stored (objectstrip drops it); it is set on every draw.
    g['draw'] = draw
    state['gadgets'].append(g)
    for clone in g.get('clones', []):
        add_gadget(state, clone, draw, settings)
def ordered(gadgets):
    # Gadgets without an order take the next free numbers; then sorted and numbered from 1.
    top = 0
    for g in gadgets:
        if g.get('order', 0) > top:
            top = g.get('order', 0)
    for g in gadgets:
        if g.get('order', 0) == 0:
            top = top + 1
            g['order'] = top
    out = []
    for g in gadgets:
        i = len(out)
        while i > 0 and out[i - 1]['order'] > g['order']:
            i = i - 1
        out = out[0:i] + [g] + out[i:]
    n = 0
    for g in out:
        n = n + 1
        g['order'] = n
    return out
[tools.system]
# A result table is [columns, records, extras]; columns are found by their "name".
def make_index(rset):
    # column name -> position
    out = {}
    i = 0
    for c in rset[0]:
        out[c['name']] = i
        i = i + 1
    return out
def colnum(rset, name):
    i = 0
    for c in rset[0]:
        if c['name'] == name:
            return i
        i = i + 1
    raise KeyError, name
def make_map(rset, name, nocase):
    # the column's value -> its record (the last record wins); texts lower-cased with nocase
    at = colnum(rset, name)
    out = {}
    for r in rset[1]:
        key = r[at]
        if nocase and type(key) == 'StringType':
            key = lower(key)
        out[key] = r
    return out
[system.rfilter]
# The records of a result table that pass a filter: "field operator value", several joined by
# " and ". Numbers compare as numbers when the field's value is one.
import tools.system
operators = {'==': 'eq', '=': 'eq', 'eq': 'eq', '!=': 'ne', '<>': 'ne', 'ne': 'ne', '>': 'gt', 'gt': 'gt', '<': 'lt', 'lt': 'lt', '>=': 'ge', 'ge': 'ge', '<=': 'le', 'le': 'le', 'like': 'like', 'contains': 'contains'}
def parse(rset, text):
    index = tools.system.make_index(rset)
    out = []
    for part in split_on(text, ' and '):
        words = split(strip_blanks(part), ' ')
        if len(words) < 3:
            raise FilterError, 'The filter "' + part + '" is not a field, an operator and a value'
        field = words[0]
        if not index.has_key(field):
            raise FilterError, field + ' is not a vaild field'
        op = words[1]
        if not operators.has_key(op):
            raise FilterError, op + ' is not a valid operator'
        out.append((index[field], operators[op], join(words[2:], ' ')))
    return out
def split_on(text, sep):
    # (the builtin split cuts at single characters)
    out = []
    at = find(text, sep)
    while at >= 0:
        out.append(text[0:at])
        text = text[at + len(sep):]
        at = find(text, sep)
    out.append(text)
    return out
def strip_blanks(text):
    i = 0
    n = len(text)
    while i < n and text[i] == ' ':
        i = i + 1
    while n > i and text[n - 1] == ' ':
        n = n - 1
    return text[i:n]
def number_of(text):
    digits = '0123456789'
    if len(text) == 0:
        return None
    i = 0
    if text[0:1] == '-':
        i = 1
    if i >= len(text):
        return None
    while i < len(text):
        if find(digits, text[i:i + 1]) < 0:
            return None
        i = i + 1
    return long(text)
def passes(value, op, want):
    # (a comparison is no value to return: the answer is set by statements)
    if type(value) == 'IntType' or type(value) == 'LongType':
        n = number_of(want)
        if n <> None:
            want = n
    else:
        value = str(value)
    yes = 0
    if op == 'eq':
        if value == want:
            yes = 1
    elif op == 'ne':
        if value <> want:
            yes = 1
    elif op == 'gt':
        if value > want:
            yes = 1
    elif op == 'lt':
        if value < want:
            yes = 1
    elif op == 'ge':
        if value >= want:
            yes = 1
    elif op == 'le':
        if value <= want:
            yes = 1
    elif op == 'like':
        if wildmatch(str(value), str(want)):
            yes = 1
    elif find(str(value), str(want)) >= 0:
        yes = 1
    return yes
def execute(rset, filter):
    terms = parse(rset, filter)
    kept = []
    for r in rset[1]:
        ok = 1
        for t in terms:
            if ok and not passes(r[t[0]], t[1], t[2]):
                ok = 0
        if ok:
            kept.append(r)
    extras = {}
    if len(rset) > 2:
        extras = rset[2]
    return [rset[0], kept, extras]
[dtools]
# A printed dump of a value for debugging: nested containers to `level` deep, then "...".
def dump(what, level, indent):
    pad = ''
    i = 0
    while i < indent:
        pad = pad + '  '
        i = i + 1
    t = type(what)
    if t == 'DictType' or t == 'ListType' or t == 'TupleType':
        if level <= 0:
            return '...'
        lines = []
        if t == 'DictType':
            keys = what.keys()
            keys.sort()
            for k in keys:
                lines.append(pad + '  ' + repr(k) + ': ' + dump(what[k], level - 1, indent + 1))
            return '{\n' + join(lines, ',\n') + '\n' + pad + '}'
        for v in what:
            lines.append(pad + '  ' + dump(v, level - 1, indent + 1))
        if t == 'ListType':
            return '[\n' + join(lines, ',\n') + '\n' + pad + ']'
        return '(\n' + join(lines, ',\n') + '\n' + pad + ')'
    return repr(what)
def trace_dump(what, level):
    if level == None:
        level = 2
    print dump(what, level, 0)
