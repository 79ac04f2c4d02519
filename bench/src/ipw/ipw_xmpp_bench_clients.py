# Message rate of N slixmpp clients on one XMPP server: client k % N sends to client (k + 1) % N
# until `total` messages have gone out; prints the messages per second once all have arrived.
# Args: port clients total. Users u0 .. u<N-1>, password "pw".
import asyncio, sys, time
import slixmpp

port, count, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

class C(slixmpp.ClientXMPP):
    def __init__(self, jid):
        super().__init__(jid, 'pw')
        self['feature_mechanisms'].unencrypted_plain = True
        self.ready = False
        self.got = 0
        self.add_event_handler('session_start', self.start)
        self.add_event_handler('message', self.message)
    async def start(self, event):
        self.send_presence()
        self.ready = True
    def message(self, m):
        self.got += 1

async def main():
    clients = [C('u%d@localhost/r' % i) for i in range(count)]
    for c in clients:
        c.connect(('127.0.0.1', port), disable_starttls=True, force_starttls=False)
    t0 = time.time()
    while not all(c.ready for c in clients) and time.time() - t0 < 180:
        await asyncio.sleep(0.05)
    if not all(c.ready for c in clients):
        print('not ready', sum(c.ready for c in clients), flush=True)
        return
    await asyncio.sleep(1)
    start = time.time()
    for k in range(total):
        clients[k % count].send_message(mto='u%d@localhost' % ((k + 1) % count), mbody='m%d' % k, mtype='chat')
        if k % 50 == 0:
            await asyncio.sleep(0)
    while sum(c.got for c in clients) < total and time.time() - start < 600:
        await asyncio.sleep(0.01)
    elapsed = time.time() - start
    print('%.1f %d' % (total / elapsed, sum(c.got for c in clients)), flush=True)
    for c in clients:
        c.disconnect()
    await asyncio.sleep(0.5)

asyncio.get_event_loop().run_until_complete(main())
