// server/server_modules.cpp — the server's registration list.
#include "server/server_modules.h"

#include "fsi/fsi_registry.h"
#include "server/server_startup.h"
#include "src/axo_java/axo_javavm.h"
#include "src/axo_nt/axo_nt_ads.h"
#include "src/axo_nt/axo_nt_com.h"
#include "src/axo_nt/axo_nt_crypt.h"
#include "src/axo_nt/axo_nt_impersonate.h"
#include "src/axo_nt/axo_nt_net.h"
#include "src/axo_nt/axo_nt_resolver.h"
#include "src/axo_nt/axo_nt_scm.h"
#include "src/axo_oem/oem_pellucor.h"
#include "src/axo_sqlite/axo_sqlite.h"
#include "src/ipw/ipw_certmgr.h"
#include "src/ipw/ipw_consoletelnet.h"
#include "src/ipw/ipw_dns.h"
#include "src/ipw/ipw_dom.h"
// The web and file transfer clients.
#include "src/ipw/ipw_ftps.h"
#include "src/ipw/ipw_http.h"
#include "src/ipw/ipw_rsss.h"
#include "src/ipw/ipw_soaps.h"
#include "src/ipw/ipw_tftp.h"
#include "src/ipw/ipw_webdavs.h"
#include "src/ipw/ipw_ipinfo.h"
#include "src/ipw/ipw_ipdaemon.h"
#include "src/ipw/ipw_ipport.h"
#include "src/ipw/ipw_ldaps.h"
#include "src/ipw/ipw_modules.h"
#include "src/ipw/ipw_ping.h"
// XMPP server and client modules.
#include "src/ipw/ipw_serverxmpp.h"
#include "src/ipw/ipw_serverxmppssl.h"
#include "src/ipw/ipw_xmpp.h"
#include "src/ipw/ipw_syslog.h"
// Mail and paging wrappers.
#include "src/ipw/ipw_imaps.h"
#include "src/ipw/ipw_mailers.h"
#include "src/ipw/ipw_mime.h"
#include "src/ipw/ipw_pops.h"
#include "src/ipw/ipw_snpps.h"
#include "src/ipw/ipw_traceroute.h"
#include "src/axo_zip/axo_zip.h"
#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/lang/axo_module.h"
#include "xpl/axo/modules/axo_ifilestream.h"
#include "xpl/axo/modules/axo_linebuffer.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_re.h"
#include "xpl/axo/modules/axo_socket.h"
#include "xpl/axo/modules/axo_thread.h"
#include "xpl/axo/modules/axo_tokenizertype.h"
#include "xpl/axo/modules/axo_versioninfo.h"
#include "xpl/axo/modules/axo_xmlblock.h"
#include "xpl/epa/epa_pulse.h"
#include "xpl/epa/epa_resources.h"
#include "xpl/epa/epa_shutdownhandler.h"
#include "xpl/epa/epa_threadmanager.h"
#include "xpl/smf/smf_scripttypes.h"

std::vector<EPA_LifeCycleRegistrar> Server_Modules() {
  return {
      // The runtime: resources first (the named modules without dependencies start in this order).
      EPA_Resources_RegisterLifecycle,
      EPA_ThreadShutdown::registerLifecycle,
      EPA_ThreadManager::registerLifecycle,
      EPA_Pulse::registerLifecycle,
      // The report engine and the scan-table script types.
      FSI_Registry_RegisterLifecycle,
      SMF_ScriptTypes_RegisterLifecycle,
      // The interpreter's modules and the server's natives, in their fixed order.
      AXO_Globals::registerLifecycle,
      AXO_JavaVM_RegisterLifecycle,
      AXO_LineBuffer_RegisterLifecycle,
      AXO_Logger::registerLifecycle,
      AXO_Module::registerLifecycle,
      AXO_Java_Rhino_RegisterLifecycle,
      AXO_Thread::registerLifecycle,
      AXO_ThreadQueue::registerPulseLifecycle,
      AXO_TokenizerType_RegisterLifecycle,
      AXO_VersionInfo_RegisterLifecycle,
      AXO_XMLBlock_RegisterLifecycle,
      IPW_IPInfo::registerLifecycle,
      AXO_Lua_RegisterLifecycle,
      AXO_RE_RegisterLifecycle,
      AXO_Sqlite_Register,
      AXO_ADS_NameTranslator_Register,
      AXO_COM_Register,
      AXO_COM_ENUMVariant_Register,
      AXO_NT_ADS_Register,
      AXO_NT_Crypt_Register,
      AXO_NT_IMPERSONATE_Register,
      AXO_NT_Net_Register,
      AXO_NT_Resolver_Register,
      AXO_NTServiceManager_Register,
      // The server's natives beyond the fixed rows: zip archives and the storage appliance.
      AXO_Zip_RegisterLifecycle,
      OEM_Pellucor_RegisterLifecycle,
      // The runtime's script modules beyond the fixed rows.
      AXO_Socket_RegisterLifecycle,
      AXO_IFileStream_RegisterLifecycle,
      // The network wrappers ("ipw.*") in their fixed order; the others come with their modules.
      IPW_Install,
      IPW_CertMgr_Register,
      IPW_ConsoleTelnet::registerLifecycle,
      IPW_DNS_Register,
      IPW_DOM_Register,
      // Mail senders, the web and file transfer clients, the IMAP client.
      IPW_FileMailer_Register,
      IPW_FTPS_Register,
      IPW_HTMLMailer_Register,
      IPW_HTMLMailerS_Register,
      IPW_HTTP_Register,
      IPW_HTTPS_Register,
      IPW_IMAPS_Register,
      IPW_IPDaemon_Register,
      IPW_IPPort_Register,
      IPW_IPPortS_Register,
      IPW_LDAPS_Register,
      // The MIME codec.
      IPW_MIME_Register,
      IPW_Ping_Register,
      // The POP client, the feed client.
      IPW_POPS_Register,
      IPW_RSSS_Register,
      // XMPP servers.
      IPW_ServerXMPP::registerLifecycle,
      IPW_ServerXMPPSSL::registerLifecycle,
      // SMTP, SNPP, SOAP.
      IPW_SMTP_Register,
      IPW_SMTPS_Register,
      IPW_SNPPS_Register,
      IPW_SOAPS_Register,
      IPW_SysLog_Register,
      // ORDER SERVER-MODULES: "ipw.tftp" comes with its module.
      IPW_TFTP_Register,
      IPW_TraceRoute_Register,
      // WebDAV, the XMPP client.
      IPW_WebDAVS_Register,
      IPW_XMPP::registerLifecycle,
      // Last: the application's scripts.
      Server_Startup_RegisterLifecycle,
  };
}
