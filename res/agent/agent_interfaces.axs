# The agent's web handlers and error page.
[web.initial]
return
[web.initial.setup]
[web.session]
return
[web.error]
