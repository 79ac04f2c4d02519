# The wizard's pages: the main page, the package list and editing, the new-package pages with
# their network searches, and the failure page.
# (No precedence between operators and parentheses always make a tuple: one step at a time.)
[select_action]
import common
import xml_config

def package_text(package):
    n = len(package.get('targets', []))
    plural = ''
    if n > 1:
        plural = 's'
    return '%s - %,i Target%s' % (package.get('name', ''), n, plural)

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'RemoteScan')
    application('Visible', 'TopProgressBar', '0')
    common.buttons('&Exit', '*&Next >', '', '', '&About')
    application('SetText', 'TopHeader', 'Available Actions')
    application('SetText', 'TopTagline', 'Select an action and then click Next to continue.')
    action = global_get('main_action', 'scan')
    if action == 'scan':
        application('Command', 'RemoteScan_R1', 'Check')
    if action == 'create':
        application('Command', 'RemoteScan_R2', 'Check')
    application('SetText', 'RemoteScan_R1', '&Run Scan Package')
    application('SetText', 'RemoteScan_M1', 'Select from the list of available packages to remotely collect the storage information.  You can also select [Multiple Packages] to collect from multiple packages.')
    application('SetText', 'RemoteScan_R2', '&Create New Package')
    application('SetText', 'RemoteScan_M2', 'A package contains a list of targets computers that can be scanned as a group.  This option will interrogate your network to quickly create lists of machines.')
    items = []
    for package in global_get('packages', []):
        items.append(package_text(package))
    items.append('[Multiple Packages]')
    application('SetItems', 'RemoteScan_CB1', items)
    application('Visible', 'RemoteScan_CB1', '1')
    application('SetText', 'RemoteScan_E1', str(global_get('settings', {}).get('serveraddress', '')))
    application('Command', 'RemoteScan_CB1', 'SetItemIndex', global_get('package_index', 0))
    return ''

# The address typed on the page, saved whenever it changed (before the event's own action).
def save_address():
    text = application('GetText', 'RemoteScan_E1')
    text = join(split(text, '<'), '')
    text = join(split(text, '>'), '')
    if text <> str(global_get('settings', {}).get('serveraddress', '')):
        global_execute('dict_set', 'settings', 'serveraddress', text)
        xml_config.xml_save(global_get('settings', {}), global_get('packages', []), 'tfrscan.xml')

def dispatch(event):
    if event.get('previous_state', '') <> 'select_action':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    save_address()
    sender = event.get('sender', '')
    packages = global_get('packages', [])
    if sender == 'Button5':
        application('MessageBox', 'Version 3.4.6\n\nTallyfern Remote Scan, made by Tallyfern', 'About Tallyfern Remote Scan', ['MBOK', 'ICONINFORMATION'])
        return ''
    if sender == 'DetailsButton':
        index = application('Command', 'RemoteScan_CB1', 'GetItemIndex')
        if index < 0:
            return ''
        global_set('package_index', index)
        if index >= len(packages):
            application('MessageBox', 'Sorry, you cannot view the details of multiple packages.', 'Action not supported', ['MBOK', 'ICONWARNING'])
            return ''
        return 'edit_package'
    if sender == 'Button2':
        index = application('Command', 'RemoteScan_CB1', 'GetItemIndex')
        if index < 0:
            return ''
        global_set('package_index', index)
        if application('Command', 'RemoteScan_R1', 'Checked'):
            global_set('main_action', 'scan')
            if index >= len(packages):
                return 'multiple_packages'
            common.queue_if_idle(packages[index])
            return 'run_jobs'
        if application('Command', 'RemoteScan_R2', 'Checked'):
            global_set('main_action', 'create')
            return 'agent_platform'
    return ''
[multiple_packages]
import common

def devices_text(devices):
    if len(devices) == 1:
        if devices[0] == '?$':
            return 'Admin Shares'
        if devices[0] == '*':
            return 'All Shares'
    return join(devices, ' ')

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'ListView')
    application('Visible', 'TopProgressBar', '0')
    common.buttons('&Cancel', '*&Next >', '', '', '')
    application('Command', 'ListView_ListView1', 'MultiSelect', '1')
    application('Command', 'ListView_ListView1', 'Checkboxes', '1')
    rows = []
    for package in global_get('packages', []):
        targets = package.get('targets', [])
        rows.append((package.get('name', ''), [str(len(targets)), devices_text(package.get('devices', []))]))
    columns = [{'caption': 'Name', 'width': 150}, {'caption': 'Targets', 'width': 80}, {'caption': 'Devices', 'width': 80}]
    application('SetItems', 'ListView_ListView1', {'columns': columns, 'items': rows})
    return ''

def dispatch(event):
    if event.get('previous_state', '') <> 'multiple_packages':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    if event.get('sender', '') == 'Button2':
        checked = application('Command', 'ListView_ListView1', 'Selected')
        if len(checked) == 0:
            application('MessageBox', 'You need to select one or more packages', 'Error', ['MBOK'])
            return ''
        for package in global_get('packages', []):
            if package.get('name', '') in checked:
                common.queue_if_idle(package)
        return 'run_jobs'
    return ''
[edit_package]
import common
import xml_config

# The text without any of `chars` at either end.
def trim(text, chars):
    b = 0
    e = len(text)
    while b < e and find(chars, text[b:b + 1]) >= 0:
        b = b + 1
    while e > b and find(chars, text[e - 1:e]) >= 0:
        e = e - 1
    return text[b:e]

# Blanks and commas separate devices as ";" does; empty pieces name no device.
def split_devices(text):
    text = join(split(text, ' '), ';')
    text = join(split(text, ','), ';')
    devices = []
    for d in split(text, ';'):
        if d <> '':
            devices.append(d)
    return devices

def same_name(a, b):
    if lower(a) == lower(b):
        return 1
    return 0

# The names typed into the memo join the list, checked; names already listed are skipped.
def manual_add(list_name):
    items = []
    for item in application('GetItems', list_name):
        items.append(item)
    checked = []
    for item in application('Command', list_name, 'Selected'):
        checked.append(item)
    for line in split(application('GetText', 'EditBoxes_E3'), '\n'):
        if line <> '':
            for c in [' ', ';', '\t']:
                line = join(split(line, c), ',')
            for part in split(line, ','):
                part = trim(upper(part), ' \r\n')
                if part <> '' and part not in items:
                    items.append(part)
                    checked.append(part)
    application('SetItems', list_name, {'items': items})
    application('Command', list_name, 'Select', checked)

# `package` in place of every package named like it (without regard to case) and of the
# package at `own` (-1: none), at the first of those places; elsewhere first. Answers the new
# list and the package's index.
def replace_package(packages, package, own):
    out = []
    at = -1
    i = 0
    for p in packages:
        if i == own or same_name(p.get('name', ''), package['name']):
            if at < 0:
                at = len(out)
                out.append(package)
        else:
            out.append(p)
        i = i + 1
    if at < 0:
        out = [package] + out
        at = 0
    return [out, at]

def show_options(package):
    for i in ['1', '2', '3']:
        application('Visible', 'EditBoxes_C' + i, '0')
        application('Visible', 'EditBoxes_M' + i, '0')
    if package.get('os', '') == 'Windows':
        boxes = [['1', 'users', 'Collect file and path ownership details.'], ['2', 'links', 'Collect windows .lnk file targets.'], ['3', 'streams', 'Collect alternative data stream information.']]
        for box in boxes:
            application('Visible', 'EditBoxes_C' + box[0], '1')
            if str(package.get(box[1], '0')) == '0':
                application('Command', 'EditBoxes_C' + box[0], 'Clear')
            else:
                application('Command', 'EditBoxes_C' + box[0], 'Check')
            application('SetText', 'EditBoxes_M' + box[0], box[2])

def current_index(packages):
    index = global_get('package_index', 0)
    if type(index) <> 'IntType' or index < 0 or index >= len(packages):
        index = 0
    return index

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'EditBoxes')
    application('Visible', 'TopProgressBar', '0')
    application('SetText', 'TopHeader', 'Edit Package')
    application('SetText', 'TopTagline', 'Make your changes and click Save to continue.')
    common.buttons('&Cancel', '*&Save', '', '', '&Delete')
    packages = global_get('packages', [])
    if len(packages) == 0:
        return ''
    package = packages[current_index(packages)]
    application('Command', 'EditBoxes_ListView1', 'MultiSelect', '1')
    application('Command', 'EditBoxes_ListView1', 'Checkboxes', '1')
    application('SetItems', 'EditBoxes_ListView1', {'items': package.get('targets', [])})
    application('Command', 'EditBoxes_ListView1', 'SelectAll')
    application('Focus', 'EditBoxes_E1')
    application('SetText', 'EditBoxes_E1', package.get('name', ''))
    application('SetText', 'EditBoxes_E2', join(package.get('devices', []), ';'))
    show_options(package)
    return ''

def save(packages, index):
    name = xml_config.xml_cleanup(application('GetText', 'EditBoxes_E1'))
    if name == '':
        application('MessageBox', 'To save the package you must give it a name.\n\nEnter a name in the "Package Name" field and click Save to continue.', 'Empty package name', ['MBOK', 'ICONEXCLAMATION'])
        return ''
    other = 0
    i = 0
    for p in packages:
        if i <> index and same_name(p.get('name', ''), name):
            other = 1
        i = i + 1
    if other:
        answer = application('MessageBox', 'You have entered the same name as an existing package.\n\nDo you want to overwrite the existing package with this one?', 'Overwrite Confirmation', ['YESNO', 'ICONQUESTION'])
        if answer <> 'Yes':
            return ''
    package = packages[index]
    package['name'] = name
    package['targets'] = application('Command', 'EditBoxes_ListView1', 'Selected')
    package['devices'] = split_devices(application('GetText', 'EditBoxes_E2'))
    if package.get('os', '') == 'Windows':
        for box in [['1', 'users'], ['2', 'links'], ['3', 'streams']]:
            if application('Command', 'EditBoxes_C' + box[0], 'Checked'):
                package[box[1]] = '1'
            else:
                package[box[1]] = '0'
    # The package named like it is replaced, so no two packages share a name.
    placed = replace_package(packages, package, index)
    global_set('packages', placed[0])
    global_set('package_index', placed[1])
    xml_config.xml_save(global_get('settings', {}), placed[0], 'tfrscan.xml')
    return 'start'

def dispatch(event):
    if event.get('previous_state', '') <> 'edit_package':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    sender = event.get('sender', '')
    packages = global_get('packages', [])
    if sender == 'ManualAdd':
        manual_add('EditBoxes_ListView1')
        return ''
    if len(packages) == 0:
        return ''
    index = current_index(packages)
    if sender == 'Button5':
        answer = application('MessageBox', 'Are you sure you want to delete this package?', 'Confirm Package Delete', ['YESNO', 'ICONQUESTION'])
        if answer <> 'Yes':
            return ''
        kept = []
        i = 0
        for p in packages:
            if i <> index:
                kept.append(p)
            i = i + 1
        global_set('packages', kept)
        xml_config.xml_save(global_get('settings', {}), kept, 'tfrscan.xml')
        global_set('package_index', 0)
        return 'start'
    if sender == 'Button2':
        return save(packages, index)
    return ''
[agent_platform]
import common

HINT = 'This process may stay at 0 for some time before completing.'

# A search job on the "worker" queue while the progress window shows the wave.
def start_search(module, caption, second):
    global_delete('cancel_pending')
    global_delete('progress_timer_event')
    global_set('ProgressForm_L1', 'Found: 0')
    global_set('ProgressForm_L2', second)
    application('SetText', 'ProgressForm_L1', 'Found: 0')
    application('SetText', 'ProgressForm_L2', second)
    application('Command', 'ProgressForm', 'SetCaption', caption)
    application('SetValue', 'Timer1_Function', 'timer_monitor')
    application('Command', 'Timer1', 'Interval', 250)
    application('Enabled', 'Timer1', '1')
    common.schedule('worker', module, {})

# A search job's end: its result for timer_monitor, picked up at once. Timer1 stops first: a
# tick between the result and the restart would take the result, and the restart would then
# bring the progress window back for good.
def report(event):
    application('Enabled', 'Timer1', '0')
    global_set('progress_timer_event', event)
    global_delete('cancel_pending')
    application('Command', 'Timer1', 'Interval', 10)
    application('Enabled', 'Timer1', '1')

def failure_event(sender, e, with_decode):
    event = {'sender': sender, 'details': e.details}
    if with_decode:
        event['decode'] = str(e)
    return event

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'InstallType')
    application('Visible', 'TopProgressBar', '0')
    application('SetText', 'TopHeader', 'Platform Selection')
    application('SetText', 'TopTagline', 'Select the platform to scan remotely and click Next to continue.')
    common.buttons('&Cancel', '*&Next >', '', '', '')
    platform = global_get('agent_platform', 'windows')
    if platform == 'windows':
        application('Command', 'InstallType_R1', 'Check')
    application('SetText', 'InstallType_R1', 'Windows Computers')
    application('SetText', 'InstallType_M1', 'Remotely scan  NT4, NT2000 and XP computers.')
    if not global_get('_windows_ok', 0):
        application('Enabled', 'InstallType_R1', '0')
        application('Enabled', 'InstallType_M1', '0')
    if platform == 'netware':
        application('Command', 'InstallType_R2', 'Check')
    application('SetText', 'InstallType_R2', 'NetWare Servers')
    application('SetText', 'InstallType_M2', 'Remotely scan NetWare 4.x, 5.x and 6.x servers.')
    if not global_get('_netware_ok', 0):
        application('Enabled', 'InstallType_R2', '0')
        application('Enabled', 'InstallType_M2', '0')
    application('SetText', 'InstallType_R3', '')
    application('SetText', 'InstallType_M3', '')
    application('SetText', 'InstallType_M4', 'To remotely scan NetWare server you must have the Novell client installed.  To remotely scan Windows NT servers you must be using Windows NT4 or higher.')
    return ''

def dispatch(event):
    if event.get('previous_state', '') <> 'agent_platform':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    sender = event.get('sender', '')
    if sender == 'NDSTreesOK':
        application('Command', 'ProgressForm', 'Hide')
        if len(global_get('nds_trees', [])) == 0:
            application('MessageBox', 'Unable to locate any NDS Trees', 'Error', ['MBOK'])
            return ''
        return 'agent_group'
    if sender == 'WindowsNetworksOK':
        application('Command', 'ProgressForm', 'Hide')
        if len(global_get('windows_networks', [])) == 0:
            application('MessageBox', 'Unable to locate any Windows Networks', 'Error', ['MBOK'])
            return ''
        return 'agent_group'
    if sender == 'NDSTreesFailure' or sender == 'WindowsNetworksFailure':
        application('Command', 'ProgressForm', 'Hide')
        return 'exception'
    if sender == 'ProgressForm_Cancel':
        global_set('cancel_pending', 1)
        return ''
    if sender == 'Button2':
        if application('Command', 'InstallType_R1', 'Checked'):
            global_set('agent_platform', 'windows')
            # A workstation that cannot scan Windows keeps the page: NetWare is its choice.
            if global_get('_windows_ok', 0):
                start_search('thread_windows_networks', 'Searching for Windows Networks...', HINT)
        elif application('Command', 'InstallType_R2', 'Checked'):
            global_set('agent_platform', 'netware')
            start_search('thread_nds_trees', 'Searching for NDS Trees...', HINT)
    return ''
[agent_group]
import common
import agent_platform

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'ListView')
    application('Visible', 'TopProgressBar', '0')
    common.buttons('&Cancel', '*&Next >', '', '', '')
    application('Command', 'ListView_ListView1', 'MultiSelect', '1')
    application('Command', 'ListView_ListView1', 'Checkboxes', '1')
    global_set('agent_groups', [])
    items = []
    if global_get('agent_platform', 'windows') == 'netware':
        application('SetText', 'TopHeader', 'Available Trees')
        application('SetText', 'TopTagline', 'Select a tree and click Next to continue.')
        for tree in global_get('nds_trees', []):
            items.append(tree)
    else:
        application('SetText', 'TopHeader', 'Available Networks')
        application('SetText', 'TopTagline', 'Select a network and click Next to continue.')
        for network in global_get('windows_networks', []):
            items.append(network.get('RemoteName', ''))
    application('SetItems', 'ListView_ListView1', {'items': items})
    return ''

def dispatch(event):
    if event.get('previous_state', '') <> 'agent_group':
        return enter(event)
    if common.system_event(event):
        return common.system_process(event)
    sender = event.get('sender', '')
    if sender == 'NDSServersOK':
        application('Command', 'ProgressForm', 'Hide')
        if len(global_get('nds_servers', [])) == 0:
            application('MessageBox', 'Unable to locate any NetWare Servers under your default context', 'Error', ['MBOK'])
            return ''
        return 'agent_final'
    if sender == 'WindowsServersOK':
        application('Command', 'ProgressForm', 'Hide')
        if len(global_get('windows_servers', [])) == 0:
            application('MessageBox', 'Unable to locate any Windows Servers', 'Error', ['MBOK'])
            return ''
        return 'agent_final'
    if sender == 'NDSServersFailure':
        application('Command', 'ProgressForm', 'Hide')
        return 'exception'
    if sender == 'WindowsServersFailure':
        application('Command', 'ProgressForm', 'Hide')
        application('MessageBox', str(event.get('decode', '')), 'Error', ['MBOK'])
        return ''
    if sender == 'ProgressForm_Cancel':
        global_set('cancel_pending', 1)
        return ''
    if sender == 'Button2':
        checked = application('Command', 'ListView_ListView1', 'Selected')
        if len(checked) == 0:
            return 'agent_final'
        global_set('agent_groups', checked)
        if global_get('agent_platform', 'windows') == 'netware':
            agent_platform.start_search('thread_nds_servers', 'Searching for Servers...', '')
        else:
            agent_platform.start_search('thread_windows_servers', 'Searching for Computers...', '')
    return ''
[agent_final]
import common
import xml_config
import edit_package

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'EditBoxes')
    application('Visible', 'TopProgressBar', '0')
    application('SetText', 'TopHeader', 'Package Details')
    application('SetText', 'TopTagline', 'Provide the necessary details and click Save to continue.')
    application('Command', 'EditBoxes_ListView1', 'MultiSelect', '1')
    application('Command', 'EditBoxes_ListView1', 'Checkboxes', '1')
    items = []
    if global_get('agent_platform', 'windows') == 'netware':
        for server in global_get('nds_servers', []):
            items.append(server)
        application('SetText', 'EditBoxes_L2', 'Volumes')
        application('SetText', 'EditBoxes_E2', '*')
        edit_package.show_options({'os': 'NetWare'})
    else:
        for server in global_get('windows_servers', []):
            items.append(str(server.get('RemoteName', ''))[2:])
        application('SetText', 'EditBoxes_L2', 'Shares')
        application('SetText', 'EditBoxes_E2', '?$')
        edit_package.show_options({'os': 'Windows', 'users': '0', 'links': '0', 'streams': '0'})
    application('SetItems', 'EditBoxes_ListView1', {'items': items})
    name = global_get('package_name', [])
    if type(name) <> 'StringType':
        groups = global_get('agent_groups', [])
        name = 'No Name'
        if len(groups) == 1:
            name = groups[0]
    application('SetText', 'EditBoxes_E1', name)
    application('Focus', 'EditBoxes_E1')
    common.buttons('&Cancel', '*&Save', '', 'Invert', 'Select All')
    return ''

def save():
    checked = application('Command', 'EditBoxes_ListView1', 'Selected')
    if len(checked) == 0:
        application('MessageBox', 'You need to select one or more servers to scan', 'Error', ['MBOK'])
        return ''
    global_set('agent_machines', checked)
    name = global_get('package_name', '')
    if name == '':
        application('MessageBox', 'To save the package you must give it a name.\n\nEnter a name in the "Package Name" field and click Save to continue.', 'Empty package name', ['MBOK', 'ICONEXCLAMATION'])
        return ''
    packages = global_get('packages', [])
    exists = 0
    for p in packages:
        if edit_package.same_name(p.get('name', ''), name):
            exists = 1
    if exists:
        answer = application('MessageBox', 'You have entered the same name as an existing package.\n\nDo you want to overwrite the existing package with this one?', 'Overwrite Confirmation', ['YESNO', 'ICONQUESTION'])
        if answer <> 'Yes':
            return ''
    package = {'name': name, 'targets': checked, 'dsreadusers': [], 'devices': edit_package.split_devices(application('GetText', 'EditBoxes_E2'))}
    if global_get('agent_platform', 'windows') == 'netware':
        package['os'] = 'NetWare'
        package['ds'] = 'NDS'
    else:
        package['os'] = 'Windows'
        package['ds'] = 'WinNT'
        for box in [['1', 'users'], ['2', 'links'], ['3', 'streams']]:
            if application('Command', 'EditBoxes_C' + box[0], 'Checked'):
                package[box[1]] = '1'
            else:
                package[box[1]] = '0'
    placed = edit_package.replace_package(packages, package, -1)
    global_set('packages', placed[0])
    global_set('package_index', placed[1])
    xml_config.xml_save(global_get('settings', {}), placed[0], 'tfrscan.xml')
    return 'start'

def dispatch(event):
    if event.get('previous_state', '') <> 'agent_final':
        return enter(event)
    global_set('package_name', xml_config.xml_cleanup(application('GetText', 'EditBoxes_E1')))
    if common.system_event(event):
        return common.system_process(event)
    sender = event.get('sender', '')
    if sender == 'ManualAdd':
        edit_package.manual_add('EditBoxes_ListView1')
    elif sender == 'Button4':
        application('Command', 'EditBoxes_ListView1', 'InvertAll')
    elif sender == 'Button5':
        application('Command', 'EditBoxes_ListView1', 'SelectAll')
    elif sender == 'Button2':
        return save()
    return ''
[exception]
import common

SUPPORT = 'support@example.invalid'

def secret(name):
    n = lower(str(name))
    if find(n, 'password') >= 0 or find(n, 'credential') >= 0:
        return 1
    return 0

# A copy with the values under secret names replaced, a few levels deep.
def masked(value, depth):
    t = type(value)
    if depth > 3:
        return value
    if t == 'DictType':
        out = {}
        for key in value.keys():
            if secret(key):
                out[key] = '********'
            else:
                out[key] = masked(value[key], depth + 1)
        return out
    if t == 'ListType' or t == 'TupleType':
        out = []
        for item in value:
            out.append(masked(item, depth + 1))
        return out
    return value

def add_pairs(lines, pairs):
    if type(pairs) == 'DictType':
        names = pairs.keys()
        names.sort()
        for name in names:
            if secret(name):
                lines.append('%s=%s' % (name, '********'))
            else:
                lines.append('%s=%s' % (name, str(pairs[name])))

def failure_text(event):
    details = event.get('details', {})
    if type(details) <> 'DictType':
        details = {}
    support = str(global_get('settings', {}).get('supportaddress', SUPPORT))
    lines = ['A problem has prevented the install from completing successfully.  You may be able to click Back to retry the operation.  If you believe this is a problem with the setup program, please right-click, select all, right-click, copy and mail the information to ' + support + '. ']
    lines.append('')
    lines.append(str(details.get('raised', '')))
    lines.append(str(details.get('decode', '')))
    lines.append('')
    lines.append('This additional information may help technical support resolve the issue:')
    lines.append('')
    for line in details.get('backtrace', []):
        lines.append(str(line))
    lines.append('')
    words = []
    for word in details.get('cpustack', []):
        words.append(str(word))
    lines.append(join(words, ' '))
    lines.append('')
    add_pairs(lines, details.get('strings', {}))
    lines.append('')
    add_pairs(lines, details.get('numbers', {}))
    lines.append('')
    names = global_get()
    names.sort()
    for name in names:
        if name <> '_certificates' and name <> 'certificate_parsed':
            if secret(name):
                lines.append(name + ': ********')
            else:
                lines.append(name + ': ' + str(masked(global_get(name, ''), 0)))
            lines.append('')
    return join(lines, '\n')

def enter(event):
    application('Command', 'PageControl1', 'ActivePage', 'Welcome')
    application('Visible', 'TopProgressBar', '0')
    application('Command', 'Panel_Body', 'Top', 0)
    application('Command', 'Panel_Body', 'Height', 240 + 65)
    common.buttons('&Close', '*&Next >', '', '', '')
    application('Enabled', 'Button2', '0')
    application('SetText', 'Welcome_M1', failure_text(event))
    application('SetText', 'Welcome_L1', 'Unexpected Install Problem')
    return ''

def dispatch(event):
    if event.get('previous_state', '') <> 'exception':
        return enter(event)
    sender = event.get('sender', '')
    if sender in ['Button1', 'Button2', 'Button3', 'Button4', 'Button5']:
        application('Command', 'Panel_Body', 'Top', 65)
        application('Command', 'Panel_Body', 'Height', 240)
    if common.system_event(event):
        return common.system_process(event)
    if sender == 'Button1':
        application('Exit')
    return ''
[thread_nds_trees]
# Lists the NDS trees once a run; later visits reuse them.
import agent_platform
try:
    if len(global_get('nds_trees', [])) > 0:
        event = {'sender': 'NDSTreesOK'}
    else:
        global_set('ProgressForm_L1', 'Found: 0')
        global_set('ProgressForm_L2', agent_platform.HINT)
        connection = application('NetWare', 'ServerConnection')
        connection.open()
        ds = application('NetWare', 'DirectoryService')
        trees = []
        first = ds.get_tree()
        if first <> '':
            trees.append(first)
        state = connection.list_trees(ds, {})
        while state.has_key('name') and not global_get('cancel_pending', 0):
            name = upper(state['name'])
            if name not in trees:
                trees.append(name)
            global_set('ProgressForm_L1', 'Found: %i' % len(trees))
            global_set('ProgressForm_L2', name)
            state = connection.list_trees(ds, state)
        global_set('nds_trees', trees)
        event = {'sender': 'NDSTreesOK'}
except Exception, e:
    event = agent_platform.failure_event('NDSTreesFailure', e, 0)
agent_platform.report(event)
[thread_nds_servers]
# The NetWare servers of the chosen trees: a depth-first walk of each tree's contexts, cached by tree.
import agent_platform

# One context: its servers join `servers`; answers the contexts below it. A failure skips the rest.
def visit(ds, context, servers):
    below = []
    try:
        global_set('ProgressForm_L1', context)
        ds.set_context(context)
        for name in ds.list_objects('NCP Server'):
            global_set('ProgressForm_L2', 'Found: %i' % len(servers))
            servers.append(name)
        if context == '' or context == '[Root]':
            for name in ds.list_objects('Country'):
                below.append(name)
            for name in ds.list_objects('Organization'):
                below.append(name)
        else:
            for name in ds.list_objects('Organization'):
                below.append(name + '.' + context)
            for name in ds.list_objects('Organizational Unit'):
                below.append(name + '.' + context)
    except Exception, e:
        pass
    return below

def walk(tree):
    global_set('ProgressForm_L1', 'Connecting to %s' % tree)
    global_set('ProgressForm_L2', 'Found: 0')
    ds = application('NetWare', 'DirectoryService')
    ds.set_tree(tree)
    servers = []
    stack = [ds.get_context()]
    while len(stack) > 0 and not global_get('cancel_pending', 0):
        context = stack[-1]
        stack = stack[0:len(stack) - 1]
        for name in visit(ds, context, servers):
            stack.append(name)
    return servers

found = []
event = {'sender': 'NDSServersOK'}
try:
    for tree in global_get('agent_groups', []):
        if not global_get('cancel_pending', 0):
            cached = global_execute('dict_get', 'nds_cache', tree, [])
            if type(cached) == 'ListType' and len(cached) > 0:
                servers = cached
            else:
                servers = walk(tree)
                global_execute('dict_set', 'nds_cache', tree, servers)
            for name in servers:
                found.append(name)
except Exception, e:
    found = []
    event = agent_platform.failure_event('NDSServersFailure', e, 0)
global_set('nds_servers', found)
agent_platform.report(event)
[thread_windows_networks]
# The domains and workgroups of the Windows network provider.
import agent_platform
try:
    global_set('ProgressForm_L1', 'Found: 0')
    global_set('ProgressForm_L2', agent_platform.HINT)
    global_set('windows_networks_counter', 0)
    global_set('windows_networks', [])
    for provider in application('WNetEnum'):
        if find(str(provider.get('Provider', '')), 'Microsoft Windows') == 0:
            global_set('windows_networks', application('WNetEnum', provider, 'progress_windows_networks'))
    event = {'sender': 'WindowsNetworksOK'}
except Exception, e:
    event = agent_platform.failure_event('WindowsNetworksFailure', e, 1)
agent_platform.report(event)
[thread_windows_servers]
# The computers of the chosen networks.
import agent_platform
try:
    global_set('windows_servers_counter', 0)
    networks = global_get('windows_networks', [])
    found = []
    for group in global_get('agent_groups', []):
        if not global_get('cancel_pending', 0):
            global_set('ProgressForm_L1', 'Connecting to %s' % group)
            global_set('ProgressForm_L2', 'Use windows explorer to confirm you can browse this domain...')
            for network in networks:
                if network.get('RemoteName', '') == group:
                    for computer in application('WNetEnum', network, 'progress_windows_servers'):
                        found.append(computer)
    global_set('windows_servers', found)
    event = {'sender': 'WindowsServersOK'}
except Exception, e:
    event = agent_platform.failure_event('WindowsServersFailure', e, 1)
agent_platform.report(event)
[progress_windows_networks]
# Run by the network listing for each entry: counts it, shows it, answers whether to stop.
global_execute('inc', 'windows_networks_counter')
global_set('ProgressForm_L1', 'Found: %i' % global_get('windows_networks_counter', 0))
global_set('ProgressForm_L2', str(entry.get('RemoteName', '')))
return global_get('cancel_pending', 0)
[progress_windows_servers]
global_execute('inc', 'windows_servers_counter')
global_set('ProgressForm_L1', 'Found: %i' % global_get('windows_servers_counter', 0))
global_set('ProgressForm_L2', str(entry.get('RemoteName', '')))
return global_get('cancel_pending', 0)
