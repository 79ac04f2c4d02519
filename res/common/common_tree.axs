# The tree gadget and its post handler.
[tree]
# A tree data source: a list of nodes {"name", "children" (a list of nodes), optional "value"}.
# The layout's "expanded" lists the paths (names joined by "\") that show their children; each
# node with children has a "+" or "-" that posts the gadget and the action "+path" or "-path"
# to the page's form (tree.post handles it).
import web.tags
def node_path(parent, name):
    if parent == '':
        return name
    return parent + '\\' + name
def draw_nodes(state, layout, nodes, parent, depth, helpers):
    esc = web.tags.esc
    expanded = layout.get('expanded', [])
    for n in nodes:
        path = node_path(parent, str(n.get('name', '')))
        pad = '<span style="padding-left: ' + str(depth * 16) + 'px;"></span>'
        print '<div class="tree">' + pad,
        children = n.get('children', [])
        if len(children) > 0:
            if path in expanded:
                web.tags.tag_post(state, layout['name'], '-' + path, {}, '<tt>[-]</tt>')
            else:
                web.tags.tag_post(state, layout['name'], '+' + path, {}, '<tt>[+]</tt>')
        else:
            print '<tt>&nbsp;&middot;&nbsp;</tt>',
        print esc(n.get('name', '')),
        if n.has_key('value'):
            if helpers.has_key('value'):
                print helpers['value'](n),
            else:
                print '<font color="#808080">' + esc(n['value']) + '</font>',
        print '</div>'
        if len(children) > 0 and path in expanded:
            draw_nodes(state, layout, children, path, depth + 1, helpers)
def draw(state, layout, datasource, helpers):
    draw_nodes(state, layout, datasource, '', 0, helpers)
[tree.post]
# The page form's post for a tree gadget: "+path" expands that node, "-path" collapses it and
# every node below it.
def apply(state):
    post = state['post']
    layouts = state['session']['vd'][state['session']['pd']['name']]
    name = post.get('gadget', '')
    if not layouts.has_key(name):
        return
    layout = layouts[name]
    action = post.get('action', '')
    path = action[1:]
    expanded = layout.get('expanded', [])
    if action[0:1] == '+':
        if path not in expanded:
            expanded.append(path)
    elif action[0:1] == '-':
        kept = []
        for p in expanded:
            if p <> path and p[0:len(path) + 1] <> path + '\\':
                kept.append(p)
        expanded = kept
    layout['expanded'] = expanded
