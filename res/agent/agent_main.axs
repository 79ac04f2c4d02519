# The agent's clock, tasks, scan and upload jobs and its menu pages.
[clock.event]
return
[clock.event.daily]
[clock.event.hourly]
[clock.event.quarterly]
[task.autoscan]
[task.process_schedule]
[task.download_config]
[thread.download_config]
return
[scanner.scan]
return
[scanner.upload]
return
