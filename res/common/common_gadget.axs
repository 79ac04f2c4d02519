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
[system.rfilter]
[dtools]
