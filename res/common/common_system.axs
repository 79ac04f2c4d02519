# Sessions, the page call, tags, date masks, utilities and diagnostics pages.
[system.session]
[system.page]
[web.tags]
[date_formaing]
[common.utils]
[run_diagnostics.edecode]
[diagnostics.errors]
[shared.session.cleanup]
[threads.session_cleanup]
return
