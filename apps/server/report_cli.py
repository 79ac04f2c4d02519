# The report runner of the demonstration application without the server's upload: qvserver
# --custom report_cli.py writes the reports of the scan file QV_FSI into the SQLite file QV_DB,
# the same tables the server writes for an upload. The settings are those of demo.cfg in the
# working folder, or of the one beside this file. Relative QV_FSI and QV_DB name files in the
# folder qvserver was started from (qvserver works in its own folder).
class startup_custom:
def here():
    return interpreter('get_caller')['file']

source = here()
parts = source.split('/')
folder_of_this = join(parts[0:len(parts) - 1], '/')
interpreter('load', folder_of_this + '/startup.py')
from demo.common import *

fsi = fs('get_env', 'QV_FSI')
target = fs('get_env', 'QV_DB')
if fsi == None or fsi == '' or target == None or target == '':
    raise ValueError, 'QV_FSI must name a scan file and QV_DB the database to write'
caller = global_get('caller_folder')
def from_caller(path):
    if path[0:1] == '/' or caller == None or caller == '':
        return path
    return caller + '/' + path
fsi = from_caller(fsi)
target = from_caller(target)
settings = 'demo.cfg'
if len(fs('ls_files', settings)) == 0:
    settings = folder_of_this + '/demo.cfg'
global_set('__rc', 1)
write_reports(load_config(settings), fsi, target, folder_of_this + '/fsi')
print 'report_cli: ' + fsi + ' -> ' + target
global_set('__rc', 0)
