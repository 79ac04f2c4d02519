// tests/agent/duv_agent_pages_test.cpp — the page library's scripts on the agent's module
// list, called with a small state: gadget order and stored layouts, the page anchor against
// Python's hashlib, and the chart's applet, parameters and footer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/duv_agent.h"
#include "tests/support/qv_oracle.h"
#include "tests/support/qv_test.h"
#include "xpl/axo/builtins/axo_builtin_later.h"
#include "xpl/axo/lang/axo_interpreter.h"
#include "xpl/axo/lang/axo_scriptrun.h"
#include "xpl/epa/epa_filesystem.h"
#include "xpl/epa/epa_lifecycle.h"
#include "xpl/platform/plat_env.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {

// Fixture whose program is started once for the whole suite, while each script gets an interpreter
// of its own. Whatever a script puts in the agent's globals can therefore be met by a later test,
// which is why the tests that set globals delete them, put them back to 0 or clear them first.
class AgentPages : public ::testing::Test {
 protected:
  // Runs once before the first test. The process and life-cycle state are reset before anything
  // registers, the start folder points into the temporary folder before the program starts, and
  // the application command is installed last. TearDownTestSuite undoes this from the other end.
  static void SetUpTestSuite() {
    s_dir = new qvtest::TempDir;
    XPK_Testing_ResetProcessState();
    EPA_LifeCycle_Testing_Reset();
    EPA_FileSystem::setStartFolder(s_dir->path());
    const std::vector<EPA_LifeCycleRegistrar> modules = registerAgentScriptModules();
    EPA_Program_StartGateClosed(modules.data(), modules.size());
    AXO_Builtin_SetApplicationCommand(agentApplicationCommand);
  }
  // Reverse order of the set-up: the command hook is cleared while the program still runs, the
  // program stops before the registries are reset, and the temporary folder goes last because it
  // served as the start folder until then.
  static void TearDownTestSuite() {
    AXO_Builtin_SetApplicationCommand(nullptr);
    EPA_Program_Stop();
    EPA_LifeCycle_Testing_Reset();
    XPK_Testing_ResetProcessState();
    delete s_dir;
  }
  // Runs before each test, after the suite's set-up has already started the program, so the
  // edition check does not spare that start.
  void SetUp() override { QV_REQUIRE_EDITION(agent); }
  // Runs the text with kState in front of it, so a test can use state, shown and the imported page
  // modules at once. A script error comes back in the outcome and does not stop the test by
  // itself; callers compare errorClass with the empty string before they trust the output.
  static AXO_ScriptOutcome script(const std::string& text) {
    AXO_ScriptOutcome out;
    AXO_Interpreter interp;
    // The name given here is the file name the script's backtraces carry, and the frame test
    // further down expects main.axo in them.
    AXO_RunScript(interp, (kState + text).c_str(), "main.axo", out);
    return out;
  }
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite. Tests also write
  // their own files into it, such as the CSV file, the HTML page and the browser profile.
  static qvtest::TempDir* s_dir;
  // Prefix of every script that script() runs; changing its number of lines shifts the line
  // numbers that the backtrace test expects.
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

// Draws the default skin's body after adding gadgets and reads back which were drawn and in what
// order.
TEST_F(AgentPages, GadgetOrderAndStoredLayouts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Stored layouts sit under vd by page name, then gadget name, and win over the settings passed
  // to add_gadget. In the second case a is stored with order 2 against a passed 1 and b with 1
  // against 2, so b comes first. In the third a stored visible of 2 keeps a hidden although 0 is
  // passed. With one column only body and below are drawn; two columns add the left side but still
  // not the right.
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
    // Collects each bracketed piece in output order, so two drawn gadgets give a string such as
    // [b][a]. A bracket printed by the skin itself would be collected as well and change the
    // result.
    for (size_t p = out.output.find('['); p != std::string::npos; p = out.output.find('[', p + 1))
      drawn += out.output.substr(p, out.output.find(']', p) - p + 1);
    // The case that prints a caption draws no gadget, so there is nothing in brackets and its
    // first output line is compared instead.
    if (drawn.empty()) drawn = out.output.substr(0, out.output.find_first_of("\r\n"));
    EXPECT_EQ(drawn, c.expected) << c.name;
  }
}

// Checks the anchor against an independent computation, so that a fault in the script library's
// digest or in the letter mapping cannot agree with itself.
TEST_F(AgentPages, AnchorLettersFromTheDigest) {
  // The name with a blank in it has to survive as one argument, which is why the oracle command
  // puts the name in single quotes.
  for (const char* name : {"drives", "status", "a gadget"}) {
    AXO_ScriptOutcome out = script(std::string("print system.skin_default.anchor('") + name + "', 'bcdfg')\n");
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    // The reference anchor is the MD5 of the name followed by the sid, its first ten hex digits
    // replaced by letters: digit 0 becomes b, digit a becomes n and digit f becomes t. The sid
    // must be the same bcdfg that the script call passes.
    const std::string theirs = qvtest::runOracle(
        std::string("/usr/bin/python3 -c \"import hashlib,sys;t=dict(zip('0123456789abcdef','bcdfvhwkzmnxlrst'));"
                    "print(''.join(t[c] for c in hashlib.md5(sys.argv[1].encode()+b'bcdfg').hexdigest()[:10]))\" '") +
        name + "'");
    // Ten characters are compared on both sides, which drops the line ends that the two print
    // statements add.
    EXPECT_EQ(out.output.substr(0, 10), theirs.substr(0, 10)) << name;
  }
}

TEST_F(AgentPages, ChartAppletParametersAndFooter) {
  // Row i is named \\srv\share followed by i, with capacity 1000 + i and 10 + i available, so
  // capacity order is also the order of the share numbers. The function graph reads count only
  // when it is called, and count is put in front of this text for each case. One heading holds
  // angle brackets to test the escaping.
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
  // A limit of 0 means no limit. Without rows there is no applet at all, and with 30 rows and a
  // limit of 10 the footer names the window as well as the total.
  const std::vector<Case> cases = {
      {0, 0, false, ""},
      {3, 0, true, "All 3 Rows Visible"},
      {30, 0, true, "All 30 Rows Visible"},
      {30, 10, true, "Rows 1 .. 10 of 30"},
  };
  for (const Case& c : cases) {
    std::string text = "count = " + std::to_string(c.rows) + "\n" + table;
    // The search is case-sensitive, so it finds the capital placeholder and not the key 'limit' in
    // front of it.
    text.replace(text.find("LIMIT"), 5, std::to_string(c.limit));
    AXO_ScriptOutcome out = script(text);
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    EXPECT_EQ(out.output.find("<applet") != std::string::npos, c.applet) << c.rows;
    // A chart without rows has no parameters or footer to look at.
    if (!c.applet) continue;
    EXPECT_NE(out.output.find("<applet code=\"jGraph.class\" codebase=\"/c/\" width=\"100%\" height=\"300\">"), std::string::npos);
    EXPECT_NE(out.output.find(c.footer), std::string::npos) << out.output.substr(out.output.size() - 300);
    // The parameters joined are the document; each holds whole pieces (its text, unescaped, at
    // most 512 characters, from a '<' to a '>').
    std::string joined;
    // Parameters are numbered from 1 without gaps; the first number that is missing ends the
    // document.
    for (int n = 1;; ++n) {
      const std::string v = between(out.output, "<param name=\"line" + std::to_string(n) + "\" value=\"", "\">");
      if (v == "<none>") break;
      // The values are still HTML-escaped here, so a piece that starts with a tag starts with &lt;
      // and one that ends with a tag ends with &gt;. A piece cut in the middle of a tag would fail
      // one of the two checks.
      EXPECT_EQ(v.substr(0, 4), "&lt;");
      EXPECT_EQ(v.substr(v.size() - 4), "&gt;");
      joined += v;
    }
    // The closing tag shows that the last piece was reached and the document was not cut short.
    EXPECT_NE(joined.find("&lt;/graph&gt;"), std::string::npos);
    // The heading is escaped twice, once as an attribute of the chart document and once more as an
    // HTML parameter value. A < thus becomes &lt; and then &amp;lt;, while the attribute's own
    // quotes are escaped only once.
    EXPECT_NE(joined.find("name=&quot;Free &amp;lt;Space&amp;gt;&quot;"), std::string::npos);
    // Number of rows the chart holds. Sorted by descending capacity they run from share(rows - 1)
    // down to share(rows - shown): 30 rows with a limit of 10 give share29 to share20, and 3 rows
    // without a limit end at share0.
    const int shown = c.limit == 0 ? c.rows : c.limit;
    // A share root's tic: the share name short, the whole label long.
    const std::string last = "share" + std::to_string(c.rows - shown);
    EXPECT_NE(joined.find("short=&quot;" + last + "&quot; long=&quot;\\\\srv\\" + last + "&quot;"), std::string::npos);
    size_t values = 0;
    // The blank after the tag name keeps longer names that begin with value from being counted.
    // Each row has one value in each of the two series, so 10 rows shown give 20.
    for (size_t p = joined.find("&lt;value "); p != std::string::npos; p = joined.find("&lt;value ", p + 1)) ++values;
    EXPECT_EQ(values, static_cast<size_t>(2 * shown));
    // Sorted by capacity, descending: the first tic is the largest row.
    EXPECT_NE(joined.find("at=&quot;1&quot; short=&quot;share" + std::to_string(c.rows - 1) + "&quot;"),
              std::string::npos);
  }
}

// The frame's colours by the user's scheme, and the end panel with the filter and date range.
TEST_F(AgentPages, ColourSchemesAndTheEndPanel) {
  // The fields ud and pd are script text for the user's and the page's data; shown must appear in
  // the output and absent must not.
  struct Case {
    const char* ud;
    const char* pd;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Without a scheme, or with one that does not exist, links are dark blue; a link_color of the
  // user's own replaces that. A date range may be a tuple or a list of two times in seconds: a
  // span of 3 * 86400 reads 3 Days, and 86400 reads 1 Day in the singular. The filter text is
  // escaped on its way into the panel.
  const std::vector<Case> cases = {
      {"{}", "{}",
       {"a { color: darkblue;", ".gshaded { background-color: #BBBBBB; color: #000000; }", "<font color=\"#CCCCCC\">|</font>",
        ".gcaption { background-color: #336699; color: #FFFFFF;", ".gcaption a { color: red; }", "a:hover { color: red; }",
        "body { background-color: #FFFFFF; color: #000000; }", ".gshaded a:hover { color: #FF0000; }",
        "font-family: Verdana, sans-serif; }"},
       {"Day )"}},
      {"{'color_scheme': 'default', 'link_color': '#123456'}", "{'filter': 'size > 10'}", {"a { color: #123456;", "size &gt; 10"}, {"darkblue"}},
      {"{'color_scheme': 'browser'}", "{'drange': (1797379200, 1797379200 + (3 * 86400))}",
       {"body { background-color: window; color: windowtext; }", "input, select { color: buttontext; }",
        "<font color=\"threedshadow\">|</font>", ".gcaption { background-color: activecaption; color: captiontext;",
        "a { color: highlight;", ".gshaded { background-color: menu; color: menutext; }", "( 3 Days )", " ... "},
       {"#336699"}},
      {"{'color_scheme': 'nosuch'}", "{'drange': [1797379200, 1797379200 + 86400]}", {"a { color: darkblue;", "( 1 Day )"}, {}},
  };
  for (const Case& c : cases) {
    // Both dictionaries are replaced whole, so begin and end have to work here without the sid and
    // the link tables of the fixture's page data. The separator is not in the fixture's state
    // either; begin must set it before it is printed.
    AXO_ScriptOutcome out = script(std::string("state['session']['ud'] = ") + c.ud + "\nstate['session']['pd'] = " + c.pd +
                                   "\nsystem.skin_default.begin(state)\nprint state['separator']\nsystem.skin_default.end(state)\n");
    ASSERT_EQ(out.errorClass, "") << c.ud << ": " << out.errorText;
    for (const std::string& text : c.shown) EXPECT_NE(out.output.find(text), std::string::npos) << c.ud << ": " << text;
    for (const std::string& text : c.absent) EXPECT_EQ(out.output.find(text), std::string::npos) << c.ud << ": " << text;
  }
}

// The page's warnings: each with its link, which dismisses it for the session only; the skin
// draws the gadgets, by the user's skin setting or the one the agent has.
TEST_F(AgentPages, WarningsTheSessionDismissedAreNotShown) {
  // The script plays the click on a warning's link: it searches the page's link table for the
  // token whose third item is the warning text, then builds state['url'] from that token and its
  // decoded items. Only keys of three pieces are decoded, since items[2] is read. The second
  // dismiss call must change nothing. Bars separate the stages, and the other session keeps the
  // same page data but gets an empty sd.
  AXO_ScriptOutcome out = script(
      "import system.skins\nimport web.tags\n"
      "state['warnings'] = ['Disk C: is almost full', 'A <b>bold</b> one']\n"
      "system.skins.warnings(state)\nprint '|'\n"
      "pd = state['session']['pd']\n"
      "token = ''\nfor k in pd['link_encode'].keys():\n    if len(split(k, ' ')) == 3:\n        items = web.tags.decode(pd, pd['link_encode'][k])\n"
      "        if items[2] == 'Disk C: is almost full':\n            token = pd['link_encode'][k]\n"
      "state['url'] = ['session', 'bcdfghjklm' + token] + web.tags.decode(pd, token)\n"
      "system.skins.dismiss(state)\nsystem.skins.dismiss(state)\n"
      "print repr(state['session']['sd']['dismissed'])\n"
      "system.skins.warnings(state)\nprint '|'\n"
      "state['warnings'] = ['Disk C: is almost full']\nsystem.skins.warnings(state)\nprint '|'\n"
      "other = {'sd': {}, 'ud': {}, 'vd': {}, 'pd': pd}\nstate['session'] = other\nsystem.skins.warnings(state)\nprint '|'\n"
      "state['session']['ud'] = {'skin': 'nosuch'}\n"
      "system.skins.gadget(state, {'name': 'g', 'caption': 'Cap <x>', 'draw': shown}, 1)\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  std::vector<std::string> parts;
  // Splits at the bars and keeps the piece after the last one, so four bars give five parts.
  for (size_t at = 0;;) {
    const size_t bar = out.output.find('|', at);
    parts.push_back(out.output.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  // A bar printed by the page itself would shift the stages, so the count is checked before the
  // parts are read by index.
  ASSERT_EQ(parts.size(), 5u) << out.output;
  EXPECT_NE(parts[0].find("<b>Warnings...</b>"), std::string::npos) << parts[0];
  EXPECT_NE(parts[0].find("Disk C: is almost full "), std::string::npos) << parts[0];
  EXPECT_NE(parts[0].find("A &lt;b&gt;bold&lt;/b&gt; one "), std::string::npos) << parts[0];
  EXPECT_NE(parts[0].find(">[Dismiss]</a>"), std::string::npos) << parts[0];
  // One entry after two dismiss calls: repeating a dismissal does not store the text again.
  EXPECT_NE(parts[1].find("['Disk C: is almost full']"), std::string::npos) << parts[1];
  // The printed list names the dismissed warning itself, so the search starts after the list's
  // closing bracket and covers only the panel drawn next.
  EXPECT_EQ(parts[1].find("Disk C:", parts[1].find("]") + 1), std::string::npos) << parts[1];
  EXPECT_NE(parts[1].find("A &lt;b&gt;bold"), std::string::npos) << parts[1];
  // Nothing left to show: no panel at all.
  EXPECT_EQ(parts[2].find("Warnings..."), std::string::npos) << parts[2];
  // Another session has dismissed nothing.
  EXPECT_NE(parts[3].find("Disk C: is almost full"), std::string::npos) << parts[3];
  // A skin name that does not exist still gives a framed gadget, with its caption escaped and its
  // draw function called.
  EXPECT_NE(parts[4].find("<td class=\"gcaption\">Cap &lt;x&gt;</td>"), std::string::npos) << parts[4];
  EXPECT_NE(parts[4].find("[g]"), std::string::npos) << parts[4];
}

// The text on a bar in an ink that stands out from the bar's colour.
TEST_F(AgentPages, ChartValueInkStandsOutFromTheBar) {
  // Dark bars get white text and light ones black, with hex digits accepted in either case. A
  // colour name and a hex value that is too short cannot be judged by brightness, so they get
  // black letters with a white outline, readable on both. The brackets make the leading blank
  // visible that separates the attribute from what stands before it in a tag.
  AXO_ScriptOutcome out = script(
      "for c in ['#336699', '#99ccff', '#aa3300', '#FFFF66', '#000000', 'darkblue', '#12']:\n    print '[' + chart.ink(c) + ']'\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(out.output,
            "[ fill=\"#ffffff\"]\r\n[ fill=\"#000000\"]\r\n[ fill=\"#ffffff\"]\r\n[ fill=\"#000000\"]\r\n[ fill=\"#ffffff\"]\r\n"
            "[ fill=\"#000000\" stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\"]\r\n"
            "[ fill=\"#000000\" stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\"]\r\n");
}

// A stored schedule the page cannot draw leaves the button that fetches a new one.
TEST_F(AgentPages, ScheduleThatCannotBeDrawnKeepsCheckSchedule) {
  // Two ways a stored schedule can be unusable: headings that are plain strings where dictionaries
  // belong, and a table without its days column.
  for (const char* stored : {"[['time', 'days'], [['03:15', [1]]], {}]", "[[{'name': 'Time'}], [['03:15']], {}]"}) {
    // The global is removed at the end of the script so that neither the second pass nor a later
    // test finds the broken schedule.
    AXO_ScriptOutcome out = script(std::string("global_set('agent_schedule', ") + stored + ")\n"
                                   "state['module'] = 0\nimport menu.schedule\nmenu.schedule.draw(state, {'name': 'schedule'}, {})\n"
                                   "global_delete('agent_schedule')\n");
    ASSERT_EQ(out.errorClass, "") << stored << ": " << out.errorText;
    EXPECT_NE(out.output.find("value=\"Check Schedule\"></form>"), std::string::npos) << stored << ": " << out.output;
  }
}

// The Capture page names a filer share's volume from the drive configuration's global.
TEST_F(AgentPages, CaptureShowsTheVolumeOfAFilerShare) {
  // The volume has to be shown with capturing allowed and with it switched off.
  for (const char* nocapture : {"0", "1"}) {
    // Backslashes are halved twice, by C++ and by the script, so the first drive arrives as
    // \\FILER\VOL1\. Its key in filer_paths must match the drive's text exactly. The other share
    // has no entry and must be followed by the line break directly.
    AXO_ScriptOutcome out = script(
        std::string("global_set('drives', ['\\\\\\\\FILER\\\\VOL1\\\\', '\\\\\\\\SRV\\\\C$\\\\'])\n"
                    "global_set('filer_paths', {'\\\\\\\\FILER\\\\VOL1\\\\': 'vol1'})\n"
                    "global_set('options', {'filer_paths': 'c:\\\\vol\\\\*', 'nocapture': ") + nocapture + "})\n"
                    "import menu.capture\nmenu.capture.draw(state, {'name': 'capture'}, {})\n"
                    "global_delete('drives')\nglobal_delete('filer_paths')\nglobal_delete('options')\n");
    ASSERT_EQ(out.errorClass, "") << out.errorText;
    EXPECT_NE(out.output.find("\\\\FILER\\VOL1\\ &nbsp;<i>/vol/vol1</i>"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("\\\\SRV\\C$\\<br>"), std::string::npos) << out.output;
    // The volume comes from the filer_paths global; the path pattern of the same name in the
    // options must not reach the page.
    EXPECT_EQ(out.output.find("c:\\vol"), std::string::npos) << out.output;
  }
}

// A script failure caught by the script carries its frames: one backtrace entry per frame that
// runs statements (file, function, line, statement), outermost first, and each function's
// locals as a back-frame; a password never shows.
TEST_F(AgentPages, CaughtScriptFailureCarriesItsFrames) {
  // The script joins each entry's lines with bars so that one entry prints as one line. The value
  // of password is a literal in the call as well as a local of inner, so it has to be masked in
  // two places: in the statement of the outer frame and in the locals of the inner one.
  AXO_ScriptOutcome out = script(
      "def inner(x, password):\n    y = x + 1\n    raise RuntimeError, 'boom'\n"
      "def outer():\n    inner(3, 'sekrit')\n"
      "try:\n    outer()\nexcept Exception, e:\n"
      "    for b in e.details['backtrace']:\n        print '[' + join(split(b, '\\n'), '|') + ']'\n"
      "    for f in e.details['backframe']:\n        print '{' + join(split(f, '\\n'), '|') + '}'\n"
      "try:\n    x = {}['nokey']\nexcept KeyError, e:\n    print len(e.details['backtrace']), len(e.details['backframe'])\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  // The state and helpers of the fixture take the first lines: the call is on line 11.
  EXPECT_NE(out.output.find("[main.axo|<main>|13|outer ( )]\r\n"
                            "[main.axo|outer()|11|inner ( 3 , '<secret>' )]\r\n"
                            "[main.axo|inner()|9|raise RuntimeError , 'boom']\r\n"
                            "{outer() at main.axo line 11}\r\n"
                            "{inner() at main.axo line 9|password = <secret>|x = 3|y = 4}\r\n"
                            "1 0\r\n"),
            std::string::npos)
      << out.output;
  // Searches the whole output, since the expected block above would not notice the literal printed
  // somewhere else.
  EXPECT_EQ(out.output.find("sekrit"), std::string::npos);
  // A large value shows its beginning, nested, without being printed whole.
  out = script("def f(big):\n    raise RuntimeError, 'x'\nd = {}\ni = 0\nwhile i < 5000:\n    d[i] = [i, 'text']\n    i = i + 1\n"
               "try:\n    f({'k': d})\nexcept Exception, e:\n    print e.details['backframe'][0]\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  // The dictionary has 5000 entries inside another one; finding the opening of both shows that the
  // nesting is kept in the shortened text.
  const size_t at = out.output.find("big = {'k': {");
  ASSERT_NE(at, std::string::npos) << out.output;
  // Only the line of this local is measured, from its name to the line end.
  const std::string line = out.output.substr(at, out.output.find("\r\n", at) - at);
  EXPECT_LT(line.size(), 100u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
}

// The data-gadget library: each gadget and helper on a small table, drawn or answered.
TEST_F(AgentPages, TheDataGadgetLibrary) {
  // The rows cover the awkward values: a path with a comma that CSV must quote, an owner with and
  // without a domain, a zero date and zero flags. The Hidden column has an empty heading, and its
  // name and values must stay out of the grid. The name g refers to the stored layout itself, so
  // changes made by link and post handlers can be read back through it.
  const std::string table =
      "rset = [[{'name': 'Name', 'show': 'File', 'type': 'String', 'style': 'file'}, {'name': 'Size', 'show': 'Size', 'type': 'I64', 'style': 'bytes'}, "
      "{'name': 'Owner', 'show': 'Owner', 'type': 'String', 'style': 'fullname'}, {'name': 'Hidden', 'show': '', 'type': 'String'}, "
      "{'name': 'When', 'show': 'Modified', 'type': 'DateTime'}, {'name': 'Attr', 'show': 'Attributes', 'type': 'Flags'}], "
      "[['c:\\\\docs\\\\b.txt', 2048, 'ACME\\\\anna', 'x', 1797379200, 33], ['c:\\\\docs\\\\a,1.doc', 5242880, 'ACME\\\\bob', 'y', 1797379260, 1], "
      "['c:\\\\c.log', 10, 'bob', 'z', 0, 0]], {}]\n"
      "state['session']['vd'] = {'p': {'g': {'name': 'g'}}}\n"
      "g = state['session']['vd']['p']['g']\n";
  // The text runs after the shared table, in a fresh interpreter, so a case sees no layout changes
  // made by another.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // Sorted by name, the rows are c.log, a,1.doc and b.txt; a window starting at 1 with length 1
  // therefore shows a,1.doc as row 2 of 3. Sizes divide by 1024: 1536 gives 1.5 KB and 5242880
  // gives 5.0 MB. Mode 420 is octal 644, hence rw-r--r--. In the date mask nn is minutes:
  // 1797410834 lies 31634 seconds after midnight, which is 08:47:14. The filter Owner eq bob
  // matches the bare name only, not the one with a domain.
  const std::vector<Case> cases = {
      {"grid: headings, values by style, shades, sort links",
       "import grid\ngrid.draw(state, g, rset, {})\n",
       {">File</a>", ">Size</a>", ">Owner</a>", ">Modified</a>", "<tr bgcolor=\"#eeeeee\">", "<tr bgcolor=\"#dddddd\">",
        "<span title=\"c:\\docs\\b.txt\">b.txt</span>", "2.0 KB", "5.0 MB", "<b>anna</b> <font color=\"#808080\">(ACME)</font>",
        "Read Only, Archive", "2026-12-16 00:00:00", "All 3 Rows Visible", ">Columns</a>"},
       {">x<", "Hidden"}},
      {"grid: window of two, sorted by size descending, a highlighted row",
       "import grid\ng['length'] = 2\ng['orders'] = [('Size', 'D')]\n"
       "def hl(r):\n    if r[1] == 2048:\n        return 1\n    return 0\n"
       "grid.draw(state, g, rset, {'highlight': hl})\n",
       {"Rows 1 .. 2 of 3", "&gt;&gt;</a>", "<tr bgcolor=\"#ffff66\"> <td><span title=\"c:\\docs\\b.txt\">", "&#9660;"},
       {"c.log"}},
      {"grid links: sort, window, column editor and its post",
       "import grid.link_sort\nimport grid.link_window\nimport grid.edit_submit\nimport grid\n"
       "state['url'] = ['session', 'tok', 'grid.link_sort', 'sort', 'g', 'Name', 'A']\ngrid.link_sort.sort(state)\n"
       "state['url'] = ['session', 'tok', 'grid.link_window', 'window', 'g', '1']\ngrid.link_window.window(state)\n"
       "g['length'] = 1\n"
       "state['url'] = ['session', 'tok', 'grid.link_window', 'edit_show', 'g']\ngrid.link_window.edit_show(state)\n"
       "grid.draw(state, g, rset, {})\n"
       "state['post'] = {'col_Size': '1', 'col_Name': '1', 'button': 'OK'}\ngrid.edit_submit.apply(state)\n"
       "print '[' + repr(g['columns']) + ' ' + repr(g['orders']) + ' ' + str(g['window']) + ' ' + str(g['flag_edit_mode']) + ']'\n",
       {"Rows 2 .. 2 of 3", "a,1.doc</span>", "name=\"gridedit\"", "<input type=\"checkbox\" name=\"col_Size\" value=\"1\" checked> Size",
        "[['Name', 'Size'] [('Name', 'A')] 1 0]"},
       {"b.txt</span>", "c.log</span>"}},
      {"exports: CSV and spreadsheet",
       "import grid.export_csv\nimport grid.export_excel\ng['columns'] = ['Name', 'Size']\ngrid.export_csv.export(state, g, rset)\n"
       "print state['reply'][3]\ngrid.export_excel.export(state, g, rset)\nprint state['reply'][3]\n",
       {"File,Size\r\nb.txt,2.0 KB\r\n\"a,1.doc\",5.0 MB\r\nc.log,10 B\r\n", "Content-type: text/csv",
        "<Cell><Data ss:Type=\"String\">a,1.doc</Data></Cell> <Cell><Data ss:Type=\"Number\">5242880</Data></Cell>",
        "Content-type: application/vnd.ms-excel"},
       {}},
      {"tree: expand and collapse posts",
       "import tree\nimport tree.post\nsrc = [{'name': 'c:', 'children': [{'name': 'docs', 'value': '2 files', 'children': [{'name': 'a.doc'}]}]}]\n"
       "state['post'] = {'gadget': 'g', 'action': '+c:'}\ntree.post.apply(state)\n"
       "tree.draw(state, g, src, {})\nprint '|'\n"
       "state['post'] = {'gadget': 'g', 'action': '+c:\\\\docs'}\ntree.post.apply(state)\ntree.draw(state, g, src, {})\nprint '|'\n"
       "state['post'] = {'gadget': 'g', 'action': '-c:'}\ntree.post.apply(state)\nprint repr(g['expanded'])\n",
       {"postgadget('g','-c:')\">", "docs <font color=\"#808080\">2 files</font>", "postgadget('g','+c:\\docs')",
        "postgadget('g','-c:\\docs')", "a.doc", "\r\n[]\r\n"},
       {}},
      {"formats in their modes",
       "import format.numbers\nimport format.strings\nimport format.dates\nimport format.flags\nimport format.trees\n"
       "print '[' + format.numbers.value(1234567, 1, {}) + '|' + format.numbers.value(1536, 1, {'style': 'bytes'}) + '|' + "
       "format.numbers.value(420, 1, {'style': 'mode'}) + '|' + format.numbers.value(12, 1, {'style': 'percent'}) + '|' + "
       "format.strings.value('\\\\\\\\SRV\\\\x\\\\f.txt', 1, {'style': 'file'}) + '|' + format.strings.value('<b>', 0, {}) + '|' + "
       "format.dates.value(1797379200, 1, {'style': 'date'}) + '|' + format.flags.value(6, 1, {}) + '|' + "
       "format.trees.value(['c:', 'docs'], 0, {}) + '|' + format.numbers.value(7, 4, {}) + ']'\n",
       {"[1,234,567|1.5 KB|rw-r--r--|12.0 %|f.txt|&lt;b&gt;|2026-12-16|Hidden, System|c: <font color=\"#808080\">&gt;</font> docs|"
        "<Cell><Data ss:Type=\"Number\">7</Data></Cell>]"},
       {}},
      {"tools, filters, masks, CSV, dumps",
       "import tools.system\nimport system.rfilter\nimport date_formaing\nimport common.utils\nimport dtools\n"
       "print '[' + repr(tools.system.make_index(rset)['Size']) + ' ' + str(tools.system.colnum(rset, 'Owner')) + ' ' + "
       "str(tools.system.make_map(rset, 'Owner', 1)['acme\\\\bob'][1]) + ']'\n"
       "print '[' + str(len(system.rfilter.execute(rset, 'Size > 1000')[1])) + ' ' + str(len(system.rfilter.execute(rset, 'Owner eq bob')[1])) + ' ' + "
       "str(len(system.rfilter.execute(rset, 'Size >= 10 and Owner <> bob')[1])) + ' ' + str(len(system.rfilter.execute(rset, 'Name like *.doc')[1])) + ']'\n"
       "try:\n    system.rfilter.execute(rset, 'Colour == red')\nexcept FilterError, e:\n    print '[' + str(e) + ']'\n"
       "print '[' + date_formaing.execute_mask(1797410834, 'dddd d mmmm yyyy, hh:nn:ss AM/PM; yy-mm-dd HH') + ']'\n"
       "print repr(common.utils.csv_split('a,\"b,c\",\"say \"\"hi\"\"\",')) + ' [' + common.utils.strip('  x y \\t') + ']'\n"
       "dtools.trace_dump({'a': [1, (2, {'b': 3})]}, None)\n",
       {"[1 2 5242880]", "[2 1 2 1]", "[Colour is not a vaild field]", "[Wednesday 16 December 2026, 08:47:14 AM; 26-12-16 08]",
        "['a', 'b,c', 'say \"hi\"', ''] [x y]", "{\n  'a': [\n    1,\n    ...\n  ]\n}"},
       {}},
  };
  for (const Case& c : cases) {
    AXO_ScriptOutcome out = script(table + c.text);
    // Recorded without leaving the test, so a case whose script fails does not keep the remaining
    // cases from running.
    if (out.errorClass != "") {
      ADD_FAILURE() << c.what << ": " << out.errorText << "\n" << out.output;
      continue;
    }
    for (const std::string& t : c.shown) EXPECT_NE(out.output.find(t), std::string::npos) << c.what << ": " << t << "\n" << out.output;
    for (const std::string& t : c.absent) EXPECT_EQ(out.output.find(t), std::string::npos) << c.what << ": " << t;
  }
  // The CSV file loader.
  const std::string csv = s_dir->file("t.csv");
  {
    // Binary mode writes the line ends exactly as given.
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    std::fputs("h1,h2\r\n1,\"x,y\"\r\n\r\n", f);
    std::fclose(f);
  }
  AXO_ScriptOutcome out = script("import common.utils\nprint repr(common.utils.csv_load('" + csv + "'))\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  EXPECT_EQ(out.output.substr(0, out.output.find("\r\n")), "[['h1', 'h2'], ['1', 'x,y']]");
}

// The data gadgets as a browser draws them (no page of the agent reaches them): a grid, an
// expanded tree and the warnings in the page frame, laid out by headless Chromium. No text runs
// out of its cell and no two cells of a row overlap; a picture is kept when QV_WEB_SHOTS names a
// folder.
TEST_F(AgentPages, TheDataGadgetsInABrowser) {
  // The browser is a fixed path and optional; where it is missing the test is skipped, not failed.
  const char* chromium = "/usr/bin/chromium";
  if (!EPA_FileSystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  // The script assembles a whole page by hand: the skin's begin, a body with a 600 pixel wide
  // table, the two gadgets in cells of that table, then the skin's end with the warnings. The
  // tree's layout is stored with c: and c:\docs already expanded, so three levels are drawn. One
  // file name is long on purpose, to press against its cell.
  AXO_ScriptOutcome out = script(
      "rset = [[{'name': 'Name', 'show': 'File', 'type': 'String', 'style': 'file'}, {'name': 'Size', 'show': 'Size', 'type': 'I64', 'style': 'bytes'}, "
      "{'name': 'Owner', 'show': 'Owner', 'type': 'String', 'style': 'fullname'}, {'name': 'When', 'show': 'Modified', 'type': 'DateTime'}, "
      "{'name': 'Attr', 'show': 'Attributes', 'type': 'Flags'}], "
      "[['c:\\\\docs\\\\quarterly report with a long name.txt', 2048, 'ACME\\\\anna', 1797379200, 33], ['c:\\\\docs\\\\a,1.doc', 5242880, 'ACME\\\\bob', 1797379260, 1], "
      "['c:\\\\c.log', 10, 'bob', 0, 0]], {}]\n"
      "state['session']['vd'] = {'p': {'g': {'name': 'g'}, 't': {'name': 't', 'expanded': ['c:', 'c:\\\\docs']}}}\n"
      "import grid\nimport tree\n"
      "system.skin_default.begin(state)\nprint '<body><table width=\"600\" class=\"gadget\"><tr><td>'\n"
      "grid.draw(state, state['session']['vd']['p']['g'], rset, {})\nprint '</td></tr><tr><td>'\n"
      "src = [{'name': 'c:', 'value': '3 files', 'children': [{'name': 'docs', 'value': '2 files', 'children': [{'name': 'a,1.doc'}]}, {'name': 'c.log'}]}]\n"
      "tree.draw(state, state['session']['vd']['p']['t'], src, {})\nprint '</td></tr></table>'\n"
      "state['warnings'] = ['The index of this scan is being built']\nsystem.skin_default.end(state)\n");
  ASSERT_EQ(out.errorClass, "") << out.errorText;
  // Each cell: its row, left, right, top, bottom, whether its text runs out, and its text.
  const std::string probe =
      "<script type=\"text/javascript\">document.body.setAttribute('data-cells', [].slice.call(document.querySelectorAll("
      "'table.gadget td td, div.tree')).map(function(e) { var b = e.getBoundingClientRect(); return [e.parentNode.rowIndex, "
      "b.left, b.right, b.top, b.bottom, e.scrollWidth > e.clientWidth + 1 ? 1 : 0, e.textContent.replace(/[|\\n]/g, ' ')]"
      ".join('|'); }).join('\\n'));</script></body>";
  std::string page = out.output;
  // The last closing tag is replaced, so the probe runs when all the cells before it exist. The
  // probe brings its own closing tag along.
  const size_t end = page.rfind("</body>");
  ASSERT_NE(end, std::string::npos);
  page.replace(end, 7, probe);
  const std::string file = s_dir->file("gadgets.html");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
  }
  // The profile lies in the suite's temporary folder, so the run neither reads nor changes the
  // profile of the user who starts the test.
  std::string flags = std::string(chromium) + " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
                      "--disable-component-update --disable-sync --window-size=800,600 --user-data-dir=" + s_dir->file("profile");
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) flags += " --no-sandbox";
  // The dump is the DOM after the page's scripts have run, so it contains the attribute the probe
  // has set.
  const std::string dom = qvtest::runOracle(flags + " --dump-dom file://" + file + " 2>/dev/null");
  // Quotes inside an attribute are escaped when the DOM is written out, so the first plain quote
  // is the end of the list.
  const std::string cells = between(dom, "data-cells=\"", "\"");
  ASSERT_NE(cells, "<none>") << dom.substr(0, 400);
  // One measured element; the edges are in CSS pixels, relative to the window.
  struct Cell {
    std::string row;
    double l, r, t, b;
    bool spills;
    std::string text;
  };
  std::vector<Cell> drawn;
  // One record a line; the last has no newline after it, so the end of the text closes it.
  for (size_t at = 0; at < cells.size();) {
    size_t nl = cells.find('\n', at);
    if (nl == std::string::npos) nl = cells.size();
    const std::string line = cells.substr(at, nl - at);
    at = nl + 1;
    std::vector<std::string> f;
    for (size_t p = 0;;) {
      const size_t bar = line.find('|', p);
      // After six fields the remainder is taken whole as the text, so a record splits into at most
      // seven fields.
      if (bar == std::string::npos || f.size() == 6) {
        f.push_back(line.substr(p));
        break;
      }
      f.push_back(line.substr(p, bar - p));
      p = bar + 1;
    }
    ASSERT_EQ(f.size(), 7u) << line;
    drawn.push_back({f[0], std::atof(f[1].c_str()), std::atof(f[2].c_str()), std::atof(f[3].c_str()), std::atof(f[4].c_str()),
                     f[5] == "1", f[6]});
  }
  std::string all;
  // The texts are searched together, because the check asks only that each was drawn, not in which
  // cell.
  for (const Cell& c : drawn) all += c.text + "\n";
  for (const char* shown : {"quarterly report with a long name.txt", "5.0 MB", "anna", "Read Only, Archive", "docs", "a,1.doc"})
    EXPECT_NE(all.find(shown), std::string::npos) << shown << " in\n" << all;
  for (size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_FALSE(drawn[i].spills) << drawn[i].text;
    // Each pair is compared once, across rows and gadgets too, so the selected elements must not
    // contain one another.
    for (size_t j = i + 1; j < drawn.size(); ++j) {
      const Cell& a = drawn[i];
      const Cell& b = drawn[j];
      // Two boxes overlap only if they do so in both directions. Half a pixel is allowed so that
      // neighbours sharing an edge pass: with one from 0 to 100 and the next from 100 to 200, the
      // test 100 < 99.5 is false.
      const bool overlap = a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5;
      EXPECT_FALSE(overlap) << a.text << " | " << b.text;
    }
  }
  // An empty value counts as not set.
  const std::optional<std::string> shots = plat::getEnv("QV_WEB_SHOTS");
  if (shots && !shots->empty()) {
    std::filesystem::create_directories(*shots);
    // A second run of the browser on the same file; its output is not looked at, so a picture that
    // fails to appear does not fail the test.
    qvtest::runOracle(flags + " --hide-scrollbars --screenshot=" + *shots + "/data-gadgets.png file://" + file + " 2>/dev/null");
  }
}

TEST_F(AgentPages, LinkTokensWithinAPage) {
  // Asking twice for the same items must give the same token, while an extra item such as 'main'
  // makes a different one. An empty list gives an empty token, and decode returns the items in
  // their order. The target begins with the sid and the second half of the pid, bcdfg and hjklm;
  // the first 20 characters cover exactly that part.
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
  // The paused case runs first, so the second one also shows that the server is reachable again
  // after the flag has been put back.
  for (const Case& c : {Case{1, "Server Has Been Paused..."}, Case{0, "DUV Agent on "}}) {
    // The script makes two requests. The first sets up a fresh session; the second replaces state
    // with what a returning browser would send: the session's cookie, and a URL made of the sid
    // and characters 5 to 9 of the pid. The pause flag is set between the two, so the session
    // exists before the server is paused, and it goes back to 0 at the end for the tests that
    // follow.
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
    // Compared as a truth value, so the notice must be present when paused and missing otherwise.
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
  // Nine sessions under a cap of 5 with a sweep every 2 leave three, and the index agrees with the
  // parts still stored. An idle limit of -1 makes even a session saved just now count as expired,
  // so of three only the newest is left. In both cases the newest must survive, as its user is
  // about to use it.
  const std::vector<Case> cases = {
      // index entries, sessions whose parts are still stored, the newest one stored
      {"at most the cap", "system.session.max_sessions = 5\nsystem.session.sweep_every = 2\n", 9, "3 3 1"},
      {"idle ones expire", "system.session.max_sessions = 5\nsystem.session.sweep_every = 1\nsystem.session.idle_seconds = -1\n", 3, "1 1 1"},
  };
  for (const Case& c : cases) {
    // The index, the sweep time and the creation counter are cleared first, because sessions made
    // by other tests would change the counts. A removed session answers global_get with the empty
    // default, so a length above 0 means it is still stored; a counts those among all sessions
    // made, and b looks at the last one alone.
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
    // Only the first output line holds the three counts.
    EXPECT_EQ(out.output.substr(0, out.output.find_first_of("\r\n")), c.expected) << c.name;
  }
}

}  // namespace
