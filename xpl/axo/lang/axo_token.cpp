// xpl/axo/lang/axo_token.cpp — display texts, keywords and the shared token-source operations.
#include "xpl/axo/lang/axo_token.h"

#include <cctype>
#include <cstring>

#include "xpl/axo/lang/axo_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Maps token codes to display text and words to keyword codes, and supplies the basic operations
// that token sources share. There are two sets of tables, and AXO_TokenDisplay picks between their
// display texts by asking XPK_IsLaterRevision. The parsing helpers expect and skipGroup work on
// the current token type and move on through nextToken. Their failures pass through raise, which
// records the source position before it throws.
const char kAxoTokenSource[] = "axo_token.cpp";

struct Spelling {
  uint8_t code;
  const char* text;
};
// class and with are keywords but have no display text.
constexpr Spelling kSpellings[] = {
    {1, "[EOL]"}, {2, "[EOF]"}, {9, "None"}, {10, "True"}, {11, "False"}, {30, "("}, {31, ")"},
    {32, "{"}, {33, "}"}, {34, "["}, {35, "]"}, {36, "."}, {37, ":"}, {38, ","}, {39, "@"},
    {51, "def"}, {52, "import"}, {53, "from"}, {54, "exec"}, {55, "try"}, {56, "except"},
    {57, "raise"}, {58, "finally"}, {59, "using"}, {60, "if"}, {61, "elif"}, {62, "else"},
    {63, "while"}, {64, "for"}, {65, "break"}, {66, "continue"}, {67, "return"}, {69, "assert"},
    {70, "print"}, {71, "pass"}, {80, "is"}, {81, "not"}, {82, "in"}, {83, "del"}, {84, "and"},
    {85, "or"}, {86, "dir"}, {87, "as"}, {101, "="}, {102, "+"}, {103, "-"}, {104, "*"},
    {105, "/"}, {106, "%"}, {126, "=="}, {127, "<>"}, {128, "<"}, {129, "<="}, {130, ">"},
    {131, ">="}};

struct Keyword {
  const char* word;
  uint8_t code;
};
constexpr Keyword kKeywords[] = {
    {"def", 51}, {"import", 52}, {"from", 53}, {"exec", 54}, {"try", 55}, {"except", 56},
    {"raise", 57}, {"finally", 58}, {"using", 59}, {"if", 60}, {"elif", 61}, {"else", 62},
    {"while", 63}, {"for", 64}, {"break", 65}, {"continue", 66}, {"return", 67}, {"class", 68},
    {"assert", 69}, {"print", 70}, {"pass", 71}, {"with", 72}, {"is", 80}, {"not", 81},
    {"in", 82}, {"del", 83}, {"and", 84}, {"or", 85}, {"dir", 86}, {"as", 87}, {"None", 9},
    {"True", 10}, {"False", 11}};
}  // namespace

namespace {
// The same number can mean different things in the two sets: 72 is "interpreter" here but the
// keyword "with" in kKeywords. A code must therefore be displayed with the set that produced it.
constexpr Spelling kLaterSpellings[] = {
    {1, ""}, {2, ""}, {5, "name"}, {6, "string"}, {7, "integer"}, {9, "None"}, {30, "("}, {31, ")"},
    {32, "{"}, {33, "}"}, {34, "["}, {35, "]"}, {36, "."}, {37, ":"}, {38, ","}, {51, "def"},
    {52, "import"}, {53, "from"}, {54, "exec"}, {55, "try"}, {56, "except"}, {57, "raise"},
    {58, "finally"}, {60, "if"}, {61, "elif"}, {62, "else"}, {63, "while"}, {64, "for"},
    {65, "break"}, {66, "continue"}, {67, "return"}, {70, "print"}, {71, "pass"},
    {72, "interpreter"}, {73, "trace"}, {80, "is"}, {81, "not"}, {82, "in"}, {83, "del"},
    {84, "and"}, {85, "or"}, {86, "dir"}, {101, "="}, {102, "+"}, {103, "-"}, {104, "*"},
    {105, "/"}, {106, "%"}, {126, "=="}, {127, "<>"}, {128, "<"}, {129, "<="}, {130, ">"},
    {131, ">="}};
// Words missing here, such as "class", "with", "True" and "False", get 0 from
// AXO_TokenKeywordLater, although kKeywords has codes for them.
constexpr Keyword kLaterKeywords[] = {
    {"def", 51}, {"import", 52}, {"from", 53}, {"exec", 54}, {"try", 55}, {"except", 56},
    {"raise", 57}, {"finally", 58}, {"if", 60}, {"elif", 61}, {"else", 62}, {"while", 63},
    {"for", 64}, {"break", 65}, {"continue", 66}, {"return", 67}, {"print", 70}, {"pass", 71},
    {"interpreter", 72}, {"trace", 73}, {"is", 80}, {"not", 81}, {"in", 82}, {"del", 83},
    {"and", 84}, {"or", 85}, {"dir", 86}, {"None", 9}};
}  // namespace

// Tells beforehand whether AXO_TokenDisplayLater has a text for the code or would raise: 73 gives
// true, 68 gives false.
bool AXO_TokenIsLaterCode(uint8_t code) {
  for (const Spelling& s : kLaterSpellings)
    if (s.code == code) return true;
  return false;
}

const char* AXO_TokenDisplayLater(uint8_t code) {
  for (const Spelling& s : kLaterSpellings)
    if (s.code == code) return s.text;
  AXO_Raise(kAxoTokenSource, __LINE__, "SystemError", "", "Illegal script token", nullptr);
}

uint8_t AXO_TokenKeywordLater(const char* word, size_t length) {
  // The bounds are the shortest and longest words in the table, "in" and "interpreter" (11). A
  // longer keyword needs a higher bound or it will never be found.
  if (length < 2 || length > 11) return 0;
  // Lengths are compared first, so memcmp stays inside both words and the input needs no
  // terminating zero. A result of 0 means no keyword.
  for (const Keyword& k : kLaterKeywords)
    if (std::strlen(k.word) == length && std::memcmp(k.word, word, length) == 0) return k.code;
  return 0;
}

const char* AXO_TokenDisplay(uint8_t code) {
  if (XPK_IsLaterRevision()) return AXO_TokenDisplayLater(code);
  return AXO_TokenDisplayServer(code);
}

// An unlisted code yields a placeholder here, whereas AXO_TokenDisplayLater raises SystemError.
const char* AXO_TokenDisplayServer(uint8_t code) {
  for (const Spelling& s : kSpellings)
    if (s.code == code) return s.text;
  return "?Unknown?";
}

uint8_t AXO_TokenKeyword(const char* word, size_t length) {
  // The upper bound is the length of "continue", the longest word in kKeywords.
  if (length < 2 || length > 8) return 0;
  for (const Keyword& k : kKeywords)
    if (std::strlen(k.word) == length && std::memcmp(k.word, word, length) == 0) return k.code;
  return 0;
}

void AXO_TokenSource::describePosition(std::string& line, std::string& marker) {
  line.clear();
  marker = "?";
}

// Leaves the file string untouched, so traceLocation, which passes in an empty one, records an
// empty source with line -1.
void AXO_TokenSource::getSourceLocation(std::string&, int32_t& lineNumber, int32_t) { lineNumber = -1; }

void AXO_TokenSource::getPosition(int32_t& lineIndex) { lineIndex = m_lineIndex; }

void AXO_TokenSource::nextLine() {
  AXO_Raise(kAxoTokenSource, __LINE__, "SystemError", "", "AXO_TokenSource::getLineNumber", nullptr);
}

void AXO_TokenSource::setPosition(int32_t lineIndex) { m_lineIndex = lineIndex; }

void AXO_TokenSource::getTextLower(std::string& text) {
  getText(text);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which bytes above 127 give where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void AXO_TokenSource::traceLocation() {
  int32_t number = -1;
  // With a program line attached, name and number come from the program itself; otherwise
  // getSourceLocation is asked. Both paths record one number and one string, which
  // traceLocationFits counts on.
  if (m_programLine != nullptr) {
    // Every raise traces its place: the program's own text, not a copy.
    const char* stored = m_programLine->sourceFile(number, m_lineIndex);
    XPK_ThreadGlobal::traceNumber(number, "line");
    XPK_ThreadGlobal::traceString("source", stored != nullptr ? stored : "");
    return;
  }
  std::string file;
  getSourceLocation(file, number, m_lineIndex);
  XPK_ThreadGlobal::traceNumber(number, "line");
  XPK_ThreadGlobal::traceString("source", file.c_str());
}

bool AXO_TokenSource::traceLocationFits() {
  return XPK_ThreadGlobal::traceFits(1, 1, sizeof("line") + sizeof("source") + 512);
}

// Consumes the token only on a match. On a mismatch the expected token's text is appended to the
// marker, so with the base describePosition a missing colon reads "? Expecting :".
void AXO_TokenSource::expect(uint8_t code) {
  if (m_tokenType == code) {
    nextToken();
    return;
  }
  std::string line, marker;
  describePosition(line, marker);
  marker += " Expecting ";
  marker += AXO_TokenDisplay(code);
  raise("$position", "%(position)s", m_exceptionClass, {AXO_ErrorValue::ofText("position", marker.c_str())});
}

void AXO_TokenSource::raiseSyntaxError() {
  std::string line, marker;
  describePosition(line, marker);
  raise("$decode\n$position", "%(decode)s\n%(position)s", m_exceptionClass,
        {AXO_ErrorValue::ofText("decode", line.c_str()), AXO_ErrorValue::ofText("position", marker.c_str())});
}

void AXO_TokenSource::raise(const char* templ, const char* laterTempl, const char* className,
                            std::initializer_list<AXO_ErrorValue> values) {
  XPK_Trace trace;
  // Must come before AXO_Raise, which does not return.
  traceLocation();
  AXO_Raise(kAxoTokenSource, __LINE__, className, "", templ, laterTempl, values);
}

// Skips one token, or a whole bracketed group, and stops on the token after it. At the end of a
// line or file it stays put.
void AXO_TokenSource::skipGroup() {
  auto opens = [](uint8_t t) { return t == axotok::lparen || t == axotok::lbracket || t == axotok::lbrace; };
  auto closes = [](uint8_t t) { return t == axotok::rparen || t == axotok::rbracket || t == axotok::rbrace; };
  if (!opens(m_tokenType)) {
    if (m_tokenType != axotok::eol && m_tokenType != axotok::eof) nextToken();
    return;
  }
  int depth = 0;
  // One counter serves all three bracket kinds. For "( a [ b ] ) c" the depth runs 1, 1, 2, 2, 1,
  // 0, and the source is left on c.
  do {
    // A group has to close before the line ends; without this check an unclosed one would keep the
    // loop reading past it.
    if (m_tokenType == axotok::eol || m_tokenType == axotok::eof) raiseSyntaxError();
    if (opens(m_tokenType)) ++depth;
    else if (closes(m_tokenType)) --depth;
    nextToken();
  } while (depth > 0);
}
