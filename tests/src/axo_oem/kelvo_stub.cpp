// tests/src/axo_oem/kelvo_stub.cpp — a stand-in for the storage appliance's directory library. A
// list is a literal dictionary {path: answer}; a query answers the text of the path's value as
// written. Two paths tell about the stub itself: "?size" answers the answer size it was given,
// "?open" the number of lists open. An unknown path fails with code 2. Like a careless library,
// it writes an answer as long as the size allows without room for a terminator.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
struct StubList {
  bool open = true;
  std::map<std::string, std::string> answers;
};
std::vector<StubList> g_lists;

void stubSkip(const std::string& t, size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
}

bool stubParse(const std::string& t, std::map<std::string, std::string>& out) {
  size_t i = 0;
  stubSkip(t, i);
  if (i >= t.size() || t[i++] != '{') return false;
  for (;;) {
    stubSkip(t, i);
    if (i < t.size() && t[i] == '}') return true;
    if (i >= t.size() || (t[i] != '\'' && t[i] != '"')) return false;
    const char q = t[i++];
    const size_t end = t.find(q, i);
    if (end == std::string::npos) return false;
    const std::string key = t.substr(i, end - i);
    i = end + 1;
    stubSkip(t, i);
    if (i >= t.size() || t[i++] != ':') return false;
    stubSkip(t, i);
    const size_t from = i;
    int depth = 0;
    char quote = 0;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ']' || c == ')') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= t.size()) return false;
    size_t to = i;
    while (to > from && t[to - 1] == ' ') --to;
    out[key] = t.substr(from, to - from);
    if (t[i] == ',') ++i;
  }
}

#ifndef KELVO_STUB_PARTIAL
// Only the full stub answers queries by path.
std::string stubUtf8(const char16_t* p, int32_t n) {
  std::string out;
  for (int32_t k = 0; k < n; ++k) {
    uint32_t c = p[k];
    if (c >= 0xD800 && c < 0xDC00 && k + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (p[++k] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
#endif
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t openDirList(const void* list, int32_t length, int32_t) {
  StubList l;
  if (!stubParse(std::string(static_cast<const char*>(list), static_cast<size_t>(length)), l.answers)) return -5;
  g_lists.push_back(l);
  return static_cast<int32_t>(g_lists.size() - 1);
}

#ifndef KELVO_STUB_PARTIAL
extern "C" __attribute__((visibility("default"))) int32_t queryFile(int32_t handle, const char16_t* path, int32_t pathLength,
                                                                    char* answer, int32_t answerSize, int32_t, int32_t) {
  if (handle < 0 || static_cast<size_t>(handle) >= g_lists.size() || !g_lists[handle].open) return 6;
  const std::string key = stubUtf8(path, pathLength);
  std::string text;
  if (key == "?size") {
    text = std::to_string(answerSize);
  } else if (key == "?open") {
    int open = 0;
    for (const StubList& l : g_lists) open += l.open ? 1 : 0;
    text = std::to_string(open);
  } else {
    auto it = g_lists[handle].answers.find(key);
    if (it == g_lists[handle].answers.end()) return 2;
    text = it->second;
  }
  const size_t n = std::min(text.size(), static_cast<size_t>(answerSize));
  std::memcpy(answer, text.data(), n);
  if (n < static_cast<size_t>(answerSize)) answer[n] = 0;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void closeDirList(int32_t handle) {
  if (handle >= 0 && static_cast<size_t>(handle) < g_lists.size()) g_lists[handle].open = false;
}
#endif
