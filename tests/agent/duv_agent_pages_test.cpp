// tests/agent/duv_agent_pages_test.cpp — the page library's scripts on the agent's module
// list, called with a small state: gadget order and stored layouts, the page anchor against
// Python's hashlib, and the chart's applet, parameters and footer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/duv_agent.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

class AgentPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new qvtest::TempDir;
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    EPA_FileSystem::setStartFolder(s_dir->path());
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    EPA_Program_StartGateClosed(modules.data(), modules.size());
  }
  static void TearDownTestSuite() {
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    delete s_dir;
  }
  void SetUp() override { QV_REQUIRE_EDITION(agent); }
  static AXO_ScriptOutcome script(const std::string& text) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    AXO_RunScript(interp, (kState + text).c_str(), "main.axo", out);
    return out;
  }
  static qvtest::TempDir* s_dir;
  static const std::string kState;
};
qvtest::TempDir* AgentPages::s_dir = nullptr;
const std::string AgentPages::kState =
    "import skins.gadgets\nimport system.skin_default\nimport chart\n"
    "state = {'linkpath': 'session', 'options': {'classes_url': '/c/', 'images_url': '/i/'}, 'page': {'columns': 1}, "
    "'gadgets': [], 'session': {'sd': {}, 'ud': {}, 'vd': {}, 'pd': {'sid': 'bcdfg', 'pid': 'bcdfghjklm', 'name': 'p', "
    "'link_lookup': {}, 'link_encode': {}, 'link_tokens': {}}}}\n"
    "def shown(state, layout, helpers):\n    print '[' + layout['name'] + ']',\n";

std::string between(const std::string& text, const std::string& a, const std::string& b) {
  const size_t p = text.find(a);
  if (p == std::string::npos) return "<none>";
  const size_t q = text.find(b, p + a.size());
  return text.substr(p + a.size(), q == std::string::npos ? std::string::npos : q - p - a.size());
}

TEST_F(AgentPages, GadgetOrderAndStoredLayouts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"added order", "state['add_gadget'] = 0\nskins.gadgets.add_gadget(state, 'a', shown, {})\n"
                      "skins.gadgets.add_gadget(state, 'b', shown, {})\nsystem.skin_default.body(state)\n",
       "[a][b]"},
      {"stored order wins", "state['session']['vd'] = {'p': {'a': {'order': 2}, 'b': {'order': 1}}}\n"
                            "skins.gadgets.add_gadget(state, 'a', shown, {'order': 1})\n"
                            "skins.gadgets.add_gadget(state, 'b', shown, {'order': 2})\nsystem.skin_default.body(state)\n",
       "[b][a]"},
      {"removed is not drawn", "state['session']['vd'] = {'p': {'a': {'visible': 2}}}\n"
                               "skins.gadgets.add_gadget(state, 'a', shown, {'visible': 0})\n"
                               "skins.gadgets.add_gadget(state, 'b', shown, {})\nsystem.skin_default.body(state)\n",
       "[b]"},
      {"one column leaves out the sides", "skins.gadgets.add_gadget(state, 'l', shown, {'pos': 'left'})\n"
                                          "skins.gadgets.add_gadget(state, 'r', shown, {'pos': 'right'})\n"
                                          "skins.gadgets.add_gadget(state, 'b', shown, {'pos': 'body'})\n"
                                          "skins.gadgets.add_gadget(state, 'x', shown, {'pos': 'below'})\n"
                                          "system.skin_default.body(state)\n",
       "[b][x]"},
      {"two columns draw the left", "state['page']['columns'] = 2\nskins.gadgets.add_gadget(state, 'l', shown, {'pos': 'left'})\n"
                                    "skins.gadgets.add_gadget(state, 'r', shown, {'pos': 'right'})\n"
                                    "skins.gadgets.add_gadget(state, 'b', shown, {'pos': 'body'})\n"
                                    "system.skin_default.body(state)\n",
       "[l][b]"},
      {"settings do not overwrite", "state['session']['vd'] = {'p': {'a': {'caption': 'mine'}}}\n"
                                    "skins.gadgets.add_gadget(state, 'a', shown, {'caption': 'theirs', 'pos': 'body'})\n"
                                    "print state['session']['vd']['p']['a']['caption']\n",
       "mine"},
  };
  for (const Case& c : cases) {
    AXO_ScriptOutcome out = script(c.text);
    ASSERT_EQ(out.errorClass, "") << c.name << ": " << out.errorText;
    std::string drawn;
    for (size_t p = out.output.find('['); p != std::string::npos; p = out.output.find('[', p + 1))
      drawn += out.output.substr(p, out.output.find(']', p) - p + 1);
    if (drawn.empty()) drawn = out.output.substr(0, out.output.find_first_of("\r\n"));
    EXPECT_EQ(drawn, c.expected) << c.name;
  }
}

TEST_F(AgentPages, AnchorLettersFromTheDigest) {
  for (const char* name : {"drives", "status", "a gadget"}) {
    AXO_ScriptOutcome out = script(std::string("print system.skin_default.anchor('") + name + "', 'bcdfg')\n");
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    const std::string theirs = qvtest::runOracle(
        std::string("/usr/bin/python3 -c \"import hashlib,sys;t=dict(zip('0123456789abcdef','bcdfvhwkzmnxlrst'));"
                    "print(''.join(t[c] for c in hashlib.md5(sys.argv[1].encode()+b'bcdfg').hexdigest()[:10]))\" '") +
        name + "'");
    EXPECT_EQ(out.output.substr(0, 10), theirs.substr(0, 10)) << name;
  }
}

TEST_F(AgentPages, ChartAppletParametersAndFooter) {
  const std::string table =
      "def graph(state, layout):\n"
      "    rows = []\n"
      "    i = 0\n"
      "    while i < count:\n"
      "        rows.append(['\\\\\\\\srv\\\\share' + str(i), 1000 + i, 10 + i])\n"
      "        i = i + 1\n"
      "    return [[{'name': 'Drive', 'show': 'Drive', 'type': 'String'}, {'name': 'Capacity', 'show': 'Total Size', "
      "'type': 'I64'}, {'name': 'Available', 'show': 'Free <Space>', 'type': 'I64'}], rows, {}]\n"
      "def module(name):\n    return {'graph': graph}\n"
      "state['module'] = module\n"
      "style = {'module': 'm', 'height': 300, 'limit': LIMIT, 'sort': [('Capacity', 'D')], 'axis': {'x1': {'lookup': 'Drive'}}, "
      "'series': [{'source': 'Capacity'}, {'source': 'Available'}], 'title': 'T'}\n"
      "chart.draw(state, {'name': 'g', 'style': style}, {})\n";
  struct Case {
    int rows, limit;
    bool applet;
    std::string footer;
  };
  const std::vector<Case> cases = {
      {0, 0, false, ""},
      {3, 0, true, "All 3 Rows Visible"},
      {30, 0, true, "All 30 Rows Visible"},
      {30, 10, true, "Rows 1 .. 10 of 30"},
  };
  for (const Case& c : cases) {
    std::string text = "count = " + std::to_string(c.rows) + "\n" + table;
    text.replace(text.find("LIMIT"), 5, std::to_string(c.limit));
    AXO_ScriptOutcome out = script(text);
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    EXPECT_EQ(out.output.find("<applet") != std::string::npos, c.applet) << c.rows;
    if (!c.applet) continue;
    EXPECT_NE(out.output.find(c.footer), std::string::npos) << out.output.substr(out.output.size() - 300);
    // The parameters joined are the document; each holds whole pieces (its text, unescaped, at
    // most 512 characters, from a '<' to a '>').
    std::string joined;
    for (int n = 1;; ++n) {
      const std::string v = between(out.output, "<param name=\"line" + std::to_string(n) + "\" value=\"", "\">");
      if (v == "<none>") break;
      EXPECT_EQ(v.substr(0, 4), "&lt;");
      EXPECT_EQ(v.substr(v.size() - 4), "&gt;");
      joined += v;
    }
    EXPECT_NE(joined.find("&lt;/graph&gt;"), std::string::npos);
    EXPECT_NE(joined.find("name=&quot;Free &amp;lt;Space&amp;gt;&quot;"), std::string::npos);
    const int shown = c.limit == 0 ? c.rows : c.limit;
    // A share root's tic: the share name short, the whole label long.
    const std::string last = "share" + std::to_string(c.rows - shown);
    EXPECT_NE(joined.find("short=&quot;" + last + "&quot; long=&quot;\\\\srv\\" + last + "&quot;"), std::string::npos);
    size_t values = 0;
    for (size_t p = joined.find("&lt;value "); p != std::string::npos; p = joined.find("&lt;value ", p + 1)) ++values;
    EXPECT_EQ(values, static_cast<size_t>(2 * shown));
    // Sorted by capacity, descending: the first tic is the largest row.
    EXPECT_NE(joined.find("at=&quot;1&quot; short=&quot;share" + std::to_string(c.rows - 1) + "&quot;"),
              std::string::npos);
  }
}

TEST_F(AgentPages, LinkTokensWithinAPage) {
  AXO_ScriptOutcome out = script(
      "import web.tags\n"
      "a = web.tags.token_for(state, ['menu.status'])\n"
      "b = web.tags.token_for(state, ['menu.status'])\n"
      "c = web.tags.token_for(state, ['chart.links', 'edit_show', 'g'])\n"
      "d = web.tags.token_for(state, ['menu.status', 'main'])\n"
      "e = web.tags.token_for(state, [])\n"
      "same = 0\nif a == b:\n    same = 1\n"
      "distinct = 0\nif a <> c and a <> d and c <> d:\n    distinct = 1\n"
      "back = web.tags.decode(state['session']['pd'], c)\n"
      "print same, distinct, len(a), '[' + e + ']', join(back, '/'), web.tags.target(state, ['menu.status'])[0:20]\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(out.output.substr(0, out.output.find_first_of("\r\n")),
            "1 1 5 [] chart.links/edit_show/g /session/bcdfg/hjklm");
}

TEST_F(AgentPages, ThePausedPage) {
  struct Case {
    int paused;
    std::string heading;
  };
  for (const Case& c : {Case{1, "Server Has Been Paused..."}, Case{0, "DUV Agent on "}}) {
    const std::string text =
        "import system.session\nimport web.initial.setup\n"
        "state['http'] = {}\nstate['post'] = {}\nstate['url'] = []\nstate['reply'] = []\n"
        "web.initial.setup.complete(state)\nweb.initial.setup.fresh(state)\n"
        "interpreter print reset\n"
        "pd = state['session']['pd']\nsd = state['session']['sd']\n"
        "global_set('server_paused', " + std::to_string(c.paused) + ")\n"
        "state = {'linkpath': 'session', 'http': {'cookie:': 'tfsid=' + sd['cookie'], 'type': 'GET'}, 'post': {}, 'reply': [], "
        "'url': ['session', pd['sid'], pd['pid'][5:10]], 'url_file': '', 'url_ext': ''}\n"
        "import web.session\n"
        "web.initial.setup.complete(state)\nweb.session.cycle(state)\n"
        "global_set('server_paused', 0)\n";
    AXO_ScriptOutcome out = script(text);
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    EXPECT_NE(out.output.find("<title>" + c.heading), std::string::npos) << c.paused;
    EXPECT_EQ(out.output.find("This server has been paused...") != std::string::npos, c.paused == 1);
  }
}

TEST_F(AgentPages, SessionsStayUnderTheCaps) {
  struct Case {
    const char* name;
    const char* setup;
    int creates;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // index entries, sessions whose parts are still stored, the newest one stored
      {"at most the cap", "system.session.max_sessions = 5\nsystem.session.sweep_every = 2\n", 9, "3 3 1"},
      {"idle ones expire", "system.session.max_sessions = 5\nsystem.session.sweep_every = 1\nsystem.session.idle_seconds = -1\n", 3, "1 1 1"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("import system.session\n") + c.setup +
                             "global_set('session_index', {})\nglobal_set('session_next_sweep', 0)\nglobal_set('session_creates', 0)\n"
                             "state['http'] = {}\nmade = []\nlast = ''\ni = 0\n"
                             "while i < " + std::to_string(c.creates) + ":\n"
                             "    system.session.create(state)\n"
                             "    system.session.save(state)\n"
                             "    made.append(state['session']['pd']['sid'])\n"
                             "    last = state['session']['pd']['sid']\n"
                             "    i = i + 1\n"
                             "a = 0\nb = 0\n"
                             "for sid in made:\n    if len(global_get('session_sd.' + sid, {})) > 0:\n        a = a + 1\n"
                             "if len(global_get('session_sd.' + last, {})) > 0:\n    b = 1\n"
                             "print len(global_execute('dict_keys', 'session_index')), a, b\n";
    AXO_ScriptOutcome out = script(text);
    ASSERT_EQ(out.errorClass, "") << c.name << ": " << out.errorText;
    EXPECT_EQ(out.output.substr(0, out.output.find_first_of("\r\n")), c.expected) << c.name;
  }
}

}  // namespace
