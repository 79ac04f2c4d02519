// tests/src/ipw/ipw_xmpp_app_fixture.h — the application module the XMPP server tests and the
// benchmark run on the queue "xmppserver".
#pragma once

//! The application's side of the conversation: stream answers, SASL PLAIN against the global
//! table "xmpp_users" (payload -> user), bind, an empty roster, presence, 501 for other iqs.
inline constexpr char kXmppAppModule[] = R"(class threads__xmppserver:
    if job['server'] == 'ipw.serverxmppssl':
        import ipw.serverxmppssl
        s = ipw.serverxmppssl.get()
    else:
        import ipw.serverxmpp
        s = ipw.serverxmpp.get()
    ev = job['event']
    if job.has_key('logical_id'):
        tls['logical_id'] = job['logical_id']
    def attr(text, name):
        for q in ['"', "'"]:
            at = text.find(' ' + name + '=' + q)
            if at >= 0:
                rest = text[at + len(name) + 3:]
                return rest[:rest.find(q)]
        return ''
    def inner(text, tag):
        at = text.find('<' + tag)
        if at < 0:
            return ''
        rest = text[at:]
        rest = rest[rest.find('>') + 1:]
        return rest[:rest.find('</' + tag)]
    head = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='s" + str(job['logical_id']) + "' from='localhost' version='1.0'>"
    available = 0
    if ev == 'streamstart':
        if s['username'] == '':
            s.send(head + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms></stream:features>")
        else:
            s.send(head + "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>")
    elif ev == 'stanza':
        st = job['stanza']
        if st[:5] == '<auth':
            users = global_get('xmpp_users')
            payload = inner(st, 'auth')
            if users.has_key(payload):
                s['username'] = users[payload]
                s['streammode'] = 0
                s.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
            else:
                s.send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>")
        elif st[:3] == '<iq' and st.find('urn:ietf:params:xml:ns:xmpp-bind') >= 0:
            res = inner(st, 'resource')
            if res == '':
                res = 'r' + str(job['logical_id'])
            jid = s['username'] + '@localhost/' + res
            s['resource'] = res
            s['jabberid'] = jid
            s.adduserconnection(s['username'], job['logical_id'])
            s.send('<iq type="result" id="' + attr(st, 'id') + '"><bind xmlns="urn:ietf:params:xml:ns:xmpp-bind"><jid>' + jid + '</jid></bind></iq>')
        elif st[:3] == '<iq' and st.find('jabber:iq:roster') >= 0:
            s.send('<iq type="result" id="' + attr(st, 'id') + '"><query xmlns="jabber:iq:roster"/></iq>')
        elif st[:3] == '<iq':
            s.sendnotimplemented(attr(st, 'id'))
        elif st[:9] == '<presence':
            s['availability'] = 1
            available = 1
        elif st[:8] == '<message':
            global_execute('inc', 'xmpp_message_jobs')
            s.routemessage(st)
        elif st[:16] == '</stream:stream>':
            s['streammode'] = 2
    elif ev == 'disconnected':
        s.deleteconnection(job['logical_id'])
    if job.has_key('logical_id') and ev != 'disconnected':
        s['jobsserviced'] = s['jobsserviced'] + 1
    if available:
        global_execute('inc', 'xmpp_available')
    global_execute('list_append', 'xmpp_events', ev)
)";
