// tests/xpl/smf/smf_writer_failure_test.cpp — a writer whose file fails (a full disk, an I/O
// error) part way: rows added after the failure and the close raise that first failure, never an
// error of the writer's own bookkeeping, and a writer closed so is closed.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"
#include "xpl/smf/smf_datetime.h"
#include "xpl/smf/smf_reader.h"
#include "xpl/smf/smf_writer.h"
#include "xpl/xpk/xpk_exception.h"

namespace {

constexpr char kFull[] = "write 'scan.fsi': No space left on device";

//! A device with `room` bytes: a write that does not fit raises, as the file stream does.
class FullDevice : public SMF_OStream {
 public:
  explicit FullDevice(size_t room) : m_room(room) {}
  void write(const void* bytes, size_t n) override {
    if (static_cast<size_t>(m_memory.tell()) + n > m_room) throw XPK_Exception("test", __LINE__, "IOError", "", kFull);
    m_memory.write(bytes, n);
  }
  int64_t tell() const override { return m_memory.tell(); }
  void seek(int64_t position) override { m_memory.seek(position); }
  const char* fileName() const override { return "scan.fsi"; }

 private:
  SMF_OMemoryStream m_memory;
  size_t m_room;
};

struct Tables {
  SMF_WriterTable files, image;
  SMF_String name, key, value;
  SMF_I64 size;
};

void define(Tables& t, SMF_Writer& writer) {
  t.image.addField(kSmfTypeString, "Key", {});
  t.image.addField(kSmfTypeString, "Value", {});
  t.files.addField(kSmfTypeString, "Name", {{"Format", SMF_Value::ofText("S")}});
  t.files.addField(kSmfTypeI64, "Size", {{"Format", SMF_Value::ofText("M")}});
  t.image.connect(writer, "Image", 4096, 100);
  t.key.connect(t.image, "Key");
  t.value.connect(t.image, "Value");
  t.files.connect(writer, "File", 65536, 100);
  t.name.connect(t.files, "Name");
  t.size.connect(t.files, "Size");
}

void fileRow(Tables& t, int i) {
  const std::string name = "a-file-with-a-longer-name-" + std::to_string(i * 7919 % 100003) + ".dat";
  t.name.set(name.c_str());
  t.size.set(int64_t{i} * 4099);
  t.files.append();
}

std::string describe(const XPK_Exception& e) { return std::string(e.getType()) + ": " + e.describe(); }

}  // namespace

// For both generations and room from a few blocks to well past the write buffer: rows until the
// device is full, a failure row as a scan then adds, and the close.
TEST(SmfWriterFailure, TheCloseAfterAFailedWriteRaisesThatFailure) {
  const std::string first = std::string("IOError: ") + kFull;
  for (SMF_GenerationKind generation : {SMF_GenerationKind::genA, SMF_GenerationKind::genB}) {
    for (size_t room : {size_t{9000}, size_t{70000}, size_t{140000}, size_t{300000}}) {
      SCOPED_TRACE(std::string(generation == SMF_GenerationKind::genA ? "Gen A" : "Gen B") + ", room " +
                   std::to_string(room));
      FullDevice device(room);
      SMF_Writer writer(generation);
      Tables t;
      std::string failure;
      try {
        writer.openStream(device);
        define(t, writer);
        for (int i = 0; i < 200000; ++i) fileRow(t, i);
      } catch (const XPK_Exception& e) {
        failure = describe(e);
      }
      ASSERT_EQ(failure, first) << "the rows outgrew the device";
      ASSERT_TRUE(writer.isOpen());
      // A row added afterwards (the failure rows of a scan) is refused with the same cause.
      try {
        t.key.set("xType");
        t.value.set("IOError");
        t.image.append();
        ADD_FAILURE() << "a row was taken after the failure";
      } catch (const XPK_Exception& e) {
        EXPECT_EQ(describe(e), first);
      }
      std::string atClose;
      try {
        writer.close();
      } catch (const XPK_Exception& e) {
        atClose = describe(e);
      }
      EXPECT_EQ(atClose, first);
      EXPECT_FALSE(writer.isOpen());
      try {
        writer.close();
        ADD_FAILURE() << "a second close passed";
      } catch (const XPK_Exception& e) {
        EXPECT_EQ(describe(e), "DatabaseError: Database writer has not been opened");
      }
    }
  }
}

// The same writer object writes a whole file afterwards: nothing of the failed one is left in it.
TEST(SmfWriterFailure, AWriterOpensAgainAfterAFailedFile) {
  qvtest::TempDir dir;
  SMF_Writer writer(SMF_GenerationKind::genA);
  {
    FullDevice device(20000);
    Tables t;
    EXPECT_THROW(
        {
          writer.openStream(device);
          define(t, writer);
          for (int i = 0; i < 100000; ++i) fileRow(t, i);
        },
        XPK_Exception);
    EXPECT_THROW(writer.close(), XPK_Exception);
  }
  const std::string path = dir.file("whole.fsi");
  {
    Tables t;
    writer.open(path);
    define(t, writer);
    for (int i = 0; i < 3000; ++i) fileRow(t, i);
    writer.close();
  }
  SMF_Reader reader;
  reader.open(path);
  SMF_ReaderTable files;
  files.connect(reader, "File");
  EXPECT_EQ(files.getRowCount(), 3000);
}
