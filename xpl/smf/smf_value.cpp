// xpl/smf/smf_value.cpp — text forms of the native values.
#include "xpl/smf/smf_value.h"

#include <cstdio>

const std::string& SMF_Value::cString() const {
  static const std::string empty;
  return kind == Kind::text ? text : empty;
}

const SMF_Value* SMF_FindTag(const SMF_Tags& tags, const std::string& key) {
  for (const auto& entry : tags)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

void SMF_SetTag(SMF_Tags& tags, const std::string& key, const SMF_Value& value) {
  for (auto& entry : tags) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  tags.emplace_back(key, value);
}

namespace {
void appendQuoted(std::string& out, const std::string& text) {
  out += '\'';
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
}
}  // namespace

std::string SMF_ValueRepr(const SMF_Value& value) {
  switch (value.kind) {
    case SMF_Value::Kind::none: return "None";
    case SMF_Value::Kind::integer: return std::to_string(value.integer);
    case SMF_Value::Kind::real: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.real);
      return buffer;
    }
    case SMF_Value::Kind::text: {
      std::string out;
      appendQuoted(out, value.text);
      return out;
    }
  }
  return "None";
}

std::string SMF_TagsRepr(const SMF_Tags& tags) {
  std::string out = "{";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, tags[i].first);
    out += ": ";
    out += SMF_ValueRepr(tags[i].second);
  }
  out += "}";
  return out;
}
