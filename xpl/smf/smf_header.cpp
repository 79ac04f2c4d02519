// xpl/smf/smf_header.cpp — writing, updating and reading header blocks (layout: smf_header.h).
#include "xpl/smf/smf_header.h"

#include <cstdlib>
#include <cstring>

#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_io.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
constexpr const char* kSmfHeaderSource = "smf_header";
constexpr const char* kCorruptHeader = "The database has a corrupt header";
constexpr const char* kHeaderIllegalData = "Header decoder has detected illegal data";
constexpr size_t kShortStringLimit = 255;

inline uint8_t low8(int64_t position) { return static_cast<uint8_t>(position & 0xFF); }
}  // namespace

SMF_GenerationKind SMF_ProcessGeneration() {
  return XPK_IsServer() ? SMF_GenerationKind::genB : SMF_GenerationKind::genA;
}

// ==== Writer ====================================================================================

SMF_HeaderWriter::SMF_HeaderWriter(SMF_OStream& stream, SMF_GenerationKind generation)
    : m_file(stream),
      m_out(stream.attachedBlockStream() != nullptr ? stream.attachedBlockStream() : &stream),
      m_generation(generation),
      m_numberCapacity(generation == SMF_GenerationKind::genB ? kSmfServerHeaderNumbers : kSmfAgentHeaderNumbers),
      m_stringCapacity(generation == SMF_GenerationKind::genB ? kSmfServerHeaderStrings : kSmfAgentHeaderStrings) {
  addNumber(kSmfHeaderKeyCode, std::rand() & 0x7FFF);
}

void SMF_HeaderWriter::raise(int line, const char* message) const {
  SMF_RaiseDatabaseError(kSmfHeaderSource, line, kSmfErrorDevelopment, m_file.fileName(), message);
}

void SMF_HeaderWriter::addNumber(int code, int32_t value) {
  XPK_ASSERT(kSmfHeaderSource, code >= 0 && code < kSmfHeaderFirstStringCode);
  for (int i = 0; i < m_numberCapacity; ++i) {
    if (m_numbers[i].used && m_numbers[i].code == code) {
      m_numbers[i].value = value;
      return;
    }
  }
  if (m_committed) raise(__LINE__, "Cannot add additional numbers");
  for (int i = 0; i < m_numberCapacity; ++i) {
    if (!m_numbers[i].used) {
      m_numbers[i] = {true, static_cast<uint8_t>(code), value};
      return;
    }
  }
  raise(__LINE__, "Too many numbers");
}

void SMF_HeaderWriter::addNumber64(int code, int64_t value) {
  addNumber(code, static_cast<int32_t>(value & 0x7FFFFFFF));
  addNumber(code + 1, static_cast<int32_t>((value >> 31) & 0x7FFFFFFF));
}

void SMF_HeaderWriter::addString(int code, std::string_view text) {
  XPK_ASSERT(kSmfHeaderSource, code >= kSmfHeaderFirstStringCode && code < kSmfHeaderEndCode);
  if (m_committed) raise(__LINE__, "Cannot update committed strings");
  for (int i = 0; i < m_stringCapacity; ++i) {
    if (m_strings[i].used && m_strings[i].code == code) {
      m_strings[i].text.assign(text);
      return;
    }
  }
  for (int i = 0; i < m_stringCapacity; ++i) {
    if (!m_strings[i].used) {
      m_strings[i].used = true;
      m_strings[i].code = static_cast<uint8_t>(code);
      m_strings[i].text.assign(text);
      return;
    }
  }
  raise(__LINE__, "Too many strings");
}

void SMF_HeaderWriter::addDictChain(int code, const SMF_TextDict& dict) {
  addNumber(code, -1);
  bool first = true;
  for (size_t i = 0; i < dict.size(); ++i) {
    SMF_HeaderWriter item(m_file, m_generation);
    item.addNumber(kSmfDictChainNextCode, -1);
    item.addString(kSmfDictChainKeyCode, dict[i].first);
    item.addString(kSmfDictChainValueCode, dict[i].second);
    item.commit();
    if (first) {
      addNumber(code, static_cast<int32_t>(item.getOffset()));
      first = false;
    }
    if (i + 1 < dict.size()) {
      // The next item lies right behind this one.
      item.addNumber(kSmfDictChainNextCode, static_cast<int32_t>(item.m_out->tell()));
      item.update();
    }
  }
}

int32_t SMF_HeaderWriter::key() const {
  for (int i = 0; i < m_numberCapacity; ++i)
    if (m_numbers[i].used && m_numbers[i].code == kSmfHeaderKeyCode) return m_numbers[i].value;
  raise(__LINE__, "Invalid number code");
}

void SMF_HeaderWriter::encodeNumbers(int64_t offset) {
  const uint32_t keyValue = static_cast<uint32_t>(key());
  for (int i = 0; i < m_numberCapacity; ++i) {
    const NumberSlot& slot = m_numbers[i];
    if (!slot.used) continue;
    uint8_t entry[5];
    entry[0] = slot.code ^ low8(offset + static_cast<int64_t>(m_scratch.size()));
    uint32_t value = static_cast<uint32_t>(slot.value);
    SMF_PutBE32(entry + 1, slot.code == kSmfHeaderKeyCode ? value : value ^ keyValue);
    m_scratch.insert(m_scratch.end(), entry, entry + 5);
  }
}

void SMF_HeaderWriter::commit() {
  XPK_ASSERT(kSmfHeaderSource, !m_committed);
  // The agent revision has no long-string escape: refuse before anything is written.
  if (m_generation == SMF_GenerationKind::genA)
    for (int i = 0; i < m_stringCapacity; ++i)
      if (m_strings[i].used && m_strings[i].text.size() >= kShortStringLimit) raise(__LINE__, "A header text holds at most 254 bytes");
  m_offset = m_out->tell();
  m_committed = true;
  for (int swap = 0; swap < kSmfHeaderShuffleSwaps; ++swap) {
    int a = std::rand() % m_numberCapacity;
    int b = std::rand() % m_numberCapacity;
    std::swap(m_numbers[a], m_numbers[b]);
  }
  m_scratch.clear();
  encodeNumbers(m_offset);
  for (int i = 0; i < m_stringCapacity; ++i) {
    const StringSlot& slot = m_strings[i];
    if (!slot.used) continue;
    const size_t n = slot.text.size();
    const uint8_t s = slot.code ^ low8(m_offset + static_cast<int64_t>(m_scratch.size()));
    m_scratch.push_back(s);
    if (n < kShortStringLimit) {
      m_scratch.push_back(static_cast<uint8_t>(n) ^ s);
    } else {
      XPK_ASSERT(kSmfHeaderSource, n <= 0x7FFFFFFF);
      m_scratch.push_back(static_cast<uint8_t>(~s));
      uint8_t length[4];
      SMF_PutBE32(length, static_cast<uint32_t>(n));
      m_scratch.insert(m_scratch.end(), length, length + 4);
    }
    for (unsigned char c : slot.text) m_scratch.push_back(c ^ s);
  }
  m_scratch.push_back(static_cast<uint8_t>(~low8(m_offset + static_cast<int64_t>(m_scratch.size()))));
  m_out->write(m_scratch.data(), m_scratch.size());
}

void SMF_HeaderWriter::update() {
  if (!m_committed) SMF_RaiseError(kSmfHeaderSource, __LINE__, "SystemError", "update has been called before append");
  const int64_t back = m_out->tell();
  m_scratch.clear();
  encodeNumbers(m_offset);
  m_out->seek(m_offset);
  m_out->write(m_scratch.data(), m_scratch.size());
  m_out->seek(back);
}

// ==== Reader ====================================================================================

SMF_HeaderReader::SMF_HeaderReader(SMF_IStream& stream)
    : m_file(stream), m_in(stream.attachedBlockStream() != nullptr ? stream.attachedBlockStream() : &stream) {}

void SMF_HeaderReader::raise(int line, const char* message) const {
  SMF_RaiseDatabaseError(kSmfHeaderSource, line, kSmfErrorCorruption, m_file.fileName(), message);
}

void SMF_HeaderReader::clear() {
  for (auto& slot : m_numbers) slot.used = false;
  for (auto& slot : m_strings) slot.used = false;  // texts keep their capacity for the next read
  m_key = 0;
  m_windowStart = -1;
  m_windowLength = 0;
}

uint8_t SMF_HeaderReader::nextByte() {
  if (m_windowStart < 0 || m_position < m_windowStart ||
      m_position >= m_windowStart + static_cast<int64_t>(m_windowLength)) {
    if (m_position >= m_in->size()) raise(__LINE__, kHeaderIllegalData);
    m_in->seek(m_position);
    m_windowStart = m_position;
    m_windowLength = m_in->read(m_window, sizeof m_window);
    if (m_windowLength == 0) raise(__LINE__, kHeaderIllegalData);
  }
  return m_window[m_position++ - m_windowStart];
}

void SMF_HeaderReader::nextBytes(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = nextByte();
}

void SMF_HeaderReader::read(int64_t offset) {
  clear();
  if (offset < 0 || offset >= m_in->size()) raise(__LINE__, kHeaderIllegalData);
  m_position = offset;
  uint8_t raw = nextByte();
  int code = raw ^ low8(offset);
  bool haveKey = false;
  while (code != kSmfHeaderEndCode) {
    if (code >= kSmfHeaderFirstStringCode) {
      StringSlot* slot = nullptr;
      for (auto& candidate : m_strings) {
        if (!candidate.used) {
          slot = &candidate;
          break;
        }
      }
      if (slot == nullptr) raise(__LINE__, kCorruptHeader);
      size_t n = nextByte() ^ raw;
      if (n == kShortStringLimit) {
        uint8_t length[4];
        nextBytes(length, 4);
        n = SMF_GetBE32(length);
      }
      // The text must lie inside the stream before it is given room.
      if (static_cast<int64_t>(n) > m_in->size() - m_position) raise(__LINE__, kHeaderIllegalData);
      slot->used = true;
      slot->code = static_cast<uint8_t>(code);
      slot->text.resize(n);
      for (size_t i = 0; i < n; ++i) slot->text[i] = static_cast<char>(nextByte() ^ raw);
    } else {
      uint8_t value[4];
      nextBytes(value, 4);
      if (code == kSmfHeaderKeyCode) {
        m_key = static_cast<int32_t>(SMF_GetBE32(value));
        haveKey = true;
      } else {
        NumberSlot* slot = nullptr;
        for (auto& candidate : m_numbers) {
          if (!candidate.used) {
            slot = &candidate;
            break;
          }
        }
        if (slot == nullptr) raise(__LINE__, kCorruptHeader);
        *slot = {true, static_cast<uint8_t>(code), static_cast<int32_t>(SMF_GetBE32(value))};
      }
    }
    const int64_t at = m_position;
    raw = nextByte();
    code = raw ^ low8(at);
  }
  if (haveKey) {
    for (auto& slot : m_numbers)
      if (slot.used) slot.value ^= m_key;
  }
}

int32_t SMF_HeaderReader::getNumber(int code) const {
  for (const auto& slot : m_numbers)
    if (slot.used && slot.code == code) return slot.value;
  raise(__LINE__, kCorruptHeader);
}

int64_t SMF_HeaderReader::getNumber64(int code) const {
  const int64_t low = getNumber(code);
  const int64_t high = getNumber(code + 1);
  return low + high * int64_t{0x80000000};
}

const std::string& SMF_HeaderReader::getString(int code) const {
  for (const auto& slot : m_strings)
    if (slot.used && slot.code == code) return slot.text;
  raise(__LINE__, kCorruptHeader);
}

bool SMF_HeaderReader::hasCode(int code) const {
  for (const auto& slot : m_strings)
    if (slot.used && slot.code == code) return true;
  for (const auto& slot : m_numbers)
    if (slot.used && slot.code == code) return true;
  return false;
}

void SMF_HeaderReader::readDict(int code, SMF_TextDict& dict) {
  dict.clear();
  int64_t item = getNumber(code);
  SMF_HeaderReader reader(*m_in);
  int64_t previous = -1;
  while (item != -1) {
    // Items are written one behind the other: a link that does not move forward is corrupt and
    // would otherwise loop for ever.
    if (item <= previous) raise(__LINE__, kCorruptHeader);
    reader.read(item);
    const std::string& key = reader.getString(kSmfDictChainKeyCode);
    const std::string& value = reader.getString(kSmfDictChainValueCode);
    bool replaced = false;
    for (auto& entry : dict) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) dict.emplace_back(key, value);
    previous = item;
    item = reader.getNumber(kSmfDictChainNextCode);
  }
}
