// Tests of ELF core files: recognition, segment sections, note areas and the note owners.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/arch.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_internal.h"
#include "lib/elf/elf_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;
using testing::section_names;

using bytes = std::vector<std::uint8_t>;

// One note as the builder encodes it: the owner is written with a terminating NUL, so its recorded
// name size is the owner length plus one; type and descriptor are copied unchanged.
struct test_note {
  std::string owner;
  std::uint32_t type;
  bytes desc;
};

// One program header together with the bytes placed for it in the file. The defaults describe a
// loadable segment with 4-byte alignment whose memory size equals its file size.
struct test_segment {
  std::uint32_t type = PT_LOAD;
  bytes data;
  std::uint32_t memsz = 0;  // 0: as long as the data
  std::uint32_t vaddr = 0;
  std::uint32_t flags = 0;
  std::uint32_t align = 4;
  // Lets p_filesz claim more bytes than data holds, so segments reaching past the end of the image
  // can be built; p_memsz then defaults to this claimed size too.
  std::uint32_t filesz_override = 0;  // non-zero: claim this many file bytes
};

/// Lays out a core file: header, program headers, then each segment's bytes at 4-byte steps.
class core_builder {
 public:
  // Affects every later put16/put32, including the notes() encoding, which happens at call time.
  // So big() must come before notes() for the notes to be big-endian.
  core_builder& big() {
    big_ = true;
    return *this;
  }
  core_builder& machine(std::uint16_t value) {
    machine_ = value;
    return *this;
  }
  core_builder& eflags(std::uint32_t value) {
    eflags_ = value;
    return *this;
  }
  core_builder& segment(test_segment value) {
    segments_.push_back(std::move(value));
    return *this;
  }
  // Encodes the notes at once into a PT_NOTE segment. Names and descriptors are padded to 8 only
  // when align is 8, and to 4 for any other value, while p_align records the value as given. So
  // align 16 gives 4-byte padding under a 16-byte p_align.
  core_builder& notes(const std::vector<test_note>& list, std::uint32_t align = 4) {
    test_segment s;
    s.type = PT_NOTE;
    s.align = align;
    for (const test_note& n : list) append_note(s.data, n, align == 8 ? 8 : 4);
    return segment(std::move(s));
  }
  // The header takes 52 bytes and each program header 32, then each segment's data follows at the
  // next multiple of 4. Example: one 8-byte segment gives 52 + 32 = 84, already aligned, so the
  // data sits at 84 and the image is 92 bytes long.
  [[nodiscard]] bytes build() const {
    bytes out(52 + 32 * segments_.size());
    std::vector<std::uint32_t> offsets;
    for (const test_segment& s : segments_) {
      while (out.size() % 4 != 0) out.push_back(0);
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    // Identification bytes are: class 1 (32-bit), data encoding 1 or 2 for little or big endian,
    // and version 1; the rest stays zero. e_shoff is never written, so the image has no section
    // header table.
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, static_cast<std::uint8_t>(big_ ? 2 : 1), 1, 0};
    std::memcpy(out.data(), ident, sizeof ident);
    put16(out.data() + 16, ET_CORE);
    put16(out.data() + 18, machine_);
    put32(out.data() + 20, 1);
    put32(out.data() + 28, 52);
    // e_flags sits at 36; e_ehsize (40), e_phentsize (42) and e_phnum (44) follow.
    put32(out.data() + 36, eflags_);
    put16(out.data() + 40, 52);
    put16(out.data() + 42, 32);
    put16(out.data() + 44, static_cast<std::uint32_t>(segments_.size()));
    for (std::size_t i = 0; i < segments_.size(); ++i)
      write_segment(out.data() + 52 + 32 * i, segments_[i], offsets[i]);
    return out;
  }
  // Writes the low 16 bits of v in the builder's byte order. It is public so tests can patch
  // fields of an image after build().
  void put16(std::uint8_t* p, std::uint32_t v) const {
    if (big_) {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    } else {
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  void put32(std::uint8_t* p, std::uint32_t v) const {
    // Byte i of v, counted from the least significant, lands at index i, or at 3 - i when
    // big-endian. So 0x01020304 written big-endian reads 01 02 03 04 in memory.
    for (int i = 0; i < 4; ++i) p[big_ ? 3 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Returns v as four bytes in the builder's byte order, for use as segment or descriptor data.
  [[nodiscard]] bytes word(std::uint32_t v) const {
    bytes b(4);
    put32(b.data(), v);
    return b;
  }

 private:
  // Writes the 12-byte note header (namesz, descsz, type), then the name and the descriptor, each
  // padded to align. Example with 4-byte padding: owner "CORE" gives namesz 5, padded to 8 bytes,
  // so the descriptor starts 12 + 8 = 20 bytes into the note.
  void append_note(bytes& area, const test_note& n, std::size_t align) const {
    const std::size_t start = area.size();
    area.resize(start + 12);
    put32(area.data() + start, static_cast<std::uint32_t>(n.owner.size() + 1));
    put32(area.data() + start + 4, static_cast<std::uint32_t>(n.desc.size()));
    put32(area.data() + start + 8, n.type);
    area.insert(area.end(), n.owner.begin(), n.owner.end());
    area.push_back(0);
    while (area.size() % align != 0) area.push_back(0);
    area.insert(area.end(), n.desc.begin(), n.desc.end());
    while (area.size() % align != 0) area.push_back(0);
  }
  // Fields follow the Elf32_Phdr order: type, offset, vaddr, paddr, filesz, memsz, flags, align.
  // paddr repeats vaddr, which is why tests expect lma to equal vma.
  void write_segment(std::uint8_t* p, const test_segment& s, std::uint32_t offset) const {
    const auto filesz = s.filesz_override != 0 ? s.filesz_override : static_cast<std::uint32_t>(s.data.size());
    put32(p, s.type);
    put32(p + 4, offset);
    put32(p + 8, s.vaddr);
    put32(p + 12, s.vaddr);
    put32(p + 16, filesz);
    put32(p + 20, s.memsz != 0 ? s.memsz : filesz);
    put32(p + 24, s.flags);
    put32(p + 28, s.align);
  }

  // With the defaults the builder produces a little-endian core with e_machine 3 and e_flags 0.
  bool big_ = false;
  std::uint16_t machine_ = 3;
  std::uint32_t eflags_ = 0;
  std::vector<test_segment> segments_;
};

// Collects the handle with the recognition outcome, the error code left by recognition, and the
// diagnostics printed during it.
struct core_result {
  handle_ptr handle;
  bool recognised = false;
  mox_error error = MOX_ERR_NONE;
  std::string messages;
};

// If the memory open fails, the result keeps a null handle and recognised stays false. The error
// is cleared just before mox_recognise, so r.error reflects only that call.
core_result recognise_core(const bytes& image, const char* name = "t.core", const char* target = nullptr) {
  core_result r;
  r.handle.reset(mox_open_memory(name, target, image.data(), image.size()));
  if (r.handle == nullptr) return r;
  // Created after the open, so only messages printed during recognition are captured.
  testing::captured_messages captured;
  mox_set_error(MOX_ERR_NONE);
  r.recognised = mox_recognise(r.handle.get(), MOX_FORMAT_CORE);
  r.error = mox_get_error();
  r.messages = captured.take();
  return r;
}

bytes filled(std::size_t size, std::uint8_t value = 0) { return bytes(size, value); }

// Places little-endian words and text into a descriptor of the given size.
struct desc_writer {
  bytes desc;
  explicit desc_writer(std::size_t size) : desc(size) {}
  desc_writer& word(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) desc[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  desc_writer& half(std::size_t at, std::uint16_t v) {
    desc[at] = static_cast<std::uint8_t>(v);
    desc[at + 1] = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
  // Copies the characters without a NUL. The zero-filled vector supplies the terminator only when
  // a byte is left after the text.
  desc_writer& text(std::size_t at, const std::string& s) {
    std::memcpy(desc.data() + at, s.data(), s.size());
    return *this;
  }
};

// Returns null when no section has that name.
mox_section* find(mox* handle, const char* name) { return mox_section_by_name(handle, name); }

TEST(ElfCore, RecognitionChecks) {
  struct test_case {
    const char* name;
    bytes image;
    bool recognised;
  };
  // Each variant below patches one byte of this valid single-segment image, so any refusal comes
  // from that byte alone.
  core_builder base;
  base.segment({.data = filled(8)});
  bytes wide_entries = base.build();
  // Offset 42 is e_phentsize.
  wide_entries[42] = 56;  // an ELF64 program header size
  bytes no_table = base.build();
  // Offset 28 is the low byte of e_phoff. In little-endian order its 52 is the only nonzero byte,
  // so zeroing it leaves no table offset.
  no_table[28] = 0;
  bytes object = base.build();
  // Offset 16 is the low byte of e_type.
  object[16] = ET_REL;
  bytes any_version = base.build();
  // Offset 6 is EI_VERSION, offset 4 EI_CLASS and offset 5 EI_DATA; 3 is neither of the two
  // defined encodings.
  any_version[6] = 0;
  bytes class64 = base.build();
  class64[4] = 2;
  bytes bad_order = base.build();
  bad_order[5] = 3;
  const test_case cases[] = {
      {"plain", base.build(), true},
      {"program header size 56", wide_entries, false},
      {"no program header table", no_table, false},
      {"relocatable file", object, false},
      {"version byte not checked", any_version, true},
      {"64-bit class", class64, false},
      {"unknown byte order", bad_order, false},
      {"note area aligned to 16", core_builder{}.notes({{"CORE", 2, filled(8)}}, 16).build(), false},
      {"note area aligned to 8", core_builder{}.notes({{"CORE", 2, filled(8)}}, 8).build(), true},
  };
  for (const test_case& c : cases) {
    const core_result r = recognise_core(c.image);
    EXPECT_EQ(r.recognised, c.recognised) << c.name;
    // The 16-aligned note case is refused, but its error code is not asserted.
    if (!c.recognised && std::strcmp(c.name, "note area aligned to 16") != 0)
      EXPECT_EQ(r.error, MOX_ERR_FORMAT_NOT_RECOGNIZED) << c.name;
  }
}

// A failed object attempt on the handle does not prevent the later core attempt, and the handle
// records the format that finally succeeded.
TEST(ElfCore, ObjectRecognitionStillRefusesCores) {
  const bytes image = core_builder{}.segment({.data = filled(8)}).build();
  handle_ptr handle(mox_open_memory("t.core", nullptr, image.data(), image.size()));
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(mox_recognise(handle.get(), MOX_FORMAT_OBJECT));
  EXPECT_TRUE(mox_recognise(handle.get(), MOX_FORMAT_CORE));
  EXPECT_EQ(handle->format, MOX_FORMAT_CORE);
}

// For EM_AVR the expected machine equals the low seven bits of e_flags (0x85 gives 5, 0x19 gives
// 25). Flags 0 are the exception and expect 2.
TEST(ElfCore, TargetsByByteOrderAndMachine) {
  struct test_case {
    const char* name;
    bytes image;
    const char* target;
    std::uint32_t machine;
  };
  const test_case cases[] = {
      {"little-endian 386", core_builder{}.segment({.data = filled(4)}).build(), "elf32-little", 0},
      {"big-endian mips", core_builder{}.big().machine(8).segment({.data = filled(4)}).build(), "elf32-big", 0},
      {"AVR flags 0x85", core_builder{}.machine(EM_AVR).eflags(0x85).segment({.data = filled(4)}).build(), "elf32-avr",
       5},
      {"AVR flags 0", core_builder{}.machine(EM_AVR).eflags(0).segment({.data = filled(4)}).build(), "elf32-avr", 2},
      {"AVR flags 0x6b", core_builder{}.machine(EM_AVR).eflags(0x6b).segment({.data = filled(4)}).build(), "elf32-avr",
       107},
      {"older AVR code", core_builder{}.machine(EM_AVR_OLD).eflags(0x19).segment({.data = filled(4)}).build(),
       "elf32-avr", 25},
  };
  for (const test_case& c : cases) {
    const core_result r = recognise_core(c.image);
    ASSERT_TRUE(r.recognised) << c.name;
    EXPECT_STREQ(r.handle->target->name, c.target) << c.name;
    if (c.machine == 0) continue;  // the generic targets know no machines
    ASSERT_NE(r.handle->architecture_entry, nullptr) << c.name;
    EXPECT_EQ(r.handle->architecture_entry->machine, c.machine) << c.name;
  }
}

// The expected sections show the naming rules. Load segments become loadN and other types procN. A
// segment with both file bytes and a larger memory size splits into an 'a' part holding the file
// bytes and a 'b' zero-fill part. Segment 4, with no bytes and no memory size, gives no section.
TEST(ElfCore, SegmentSections) {
  const bytes image = core_builder{}
                          .segment({.data = filled(0x100), .memsz = 0x300, .vaddr = 0x1000, .flags = PF_X, .align = 16})
                          .segment({.data = {}, .memsz = 0x300, .vaddr = 0x2000, .flags = PF_W, .align = 0x1000})
                          .segment({.data = filled(0x10), .vaddr = 0x3000, .flags = PF_W})
                          .segment({.type = PT_TLS, .data = filled(8), .vaddr = 0x4000, .align = 3})
                          .segment({.data = {}, .vaddr = 0x5000})
                          .segment({.data = filled(0x10), .memsz = 0x18, .vaddr = 0x6004, .flags = PF_W, .align = 64})
                          .build();
  const core_result r = recognise_core(image);
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(section_names(r.handle.get()),
            (std::vector<std::string>{"load0a", "load0b", "load1", "load2", "proc3", "load5a", "load5b"}));
  struct expected {
    const char* name;
    mox_section_flags flags;
    mox_vma vma;
    std::uint64_t size;
    std::uint64_t file_pos;
    unsigned align_log2;
  };
  // Data begins right after the header and the six program headers: 52 + 192 = 244, already a
  // multiple of 4.
  const std::uint64_t first = 52 + 6 * 32;
  // Flags follow the segment: PF_X adds CODE, absent PF_W adds READ_ONLY, and zero-fill parts lose
  // HAS_CONTENTS and LOADED. The PT_TLS section is neither allocated nor loaded. Segment 3's
  // non-power-of-two alignment of 3 yields log2 2.
  const expected rows[] = {
      {"load0a", MOX_SEC_HAS_CONTENTS | MOX_SEC_ALLOCATED | MOX_SEC_LOADED | MOX_SEC_CODE | MOX_SEC_READ_ONLY, 0x1000,
       0x100, first, 4},
      {"load0b", MOX_SEC_ALLOCATED | MOX_SEC_CODE | MOX_SEC_READ_ONLY, 0x1100, 0x200, first + 0x100, 4},
      {"load1", MOX_SEC_ALLOCATED, 0x2000, 0x300, first + 0x100, 12},
      {"load2", MOX_SEC_HAS_CONTENTS | MOX_SEC_ALLOCATED | MOX_SEC_LOADED, 0x3000, 0x10, first + 0x100, 2},
      {"proc3", MOX_SEC_HAS_CONTENTS | MOX_SEC_READ_ONLY, 0x4000, 8, first + 0x110, 2},
      {"load5a", MOX_SEC_HAS_CONTENTS | MOX_SEC_ALLOCATED | MOX_SEC_LOADED, 0x6004, 0x10, first + 0x118, 6},
      // 0x6014 has its lowest set bit at 4, below the segment's alignment of 64.
      {"load5b", MOX_SEC_ALLOCATED, 0x6014, 8, first + 0x128, 2},
  };
  for (const expected& e : rows) {
    const mox_section* s = find(r.handle.get(), e.name);
    ASSERT_NE(s, nullptr) << e.name;
    EXPECT_EQ(s->flags, e.flags) << e.name;
    EXPECT_EQ(s->vma, e.vma) << e.name;
    EXPECT_EQ(s->lma, e.vma) << e.name;
    EXPECT_EQ(s->size, e.size) << e.name;
    EXPECT_EQ(static_cast<std::uint64_t>(s->file_pos), e.file_pos) << e.name;
    EXPECT_EQ(s->align_log2, e.align_log2) << e.name;
  }
}

// Both segments claim sizes far beyond the image. The warning is expected once, with damage_warned
// counting 1, and the section keeps the claimed size rather than the bytes present.
TEST(ElfCore, SegmentPastTheEndWarnsOnce) {
  const bytes image = core_builder{}
                          .segment({.data = filled(4), .filesz_override = 0x1000})
                          .segment({.data = filled(4), .filesz_override = 0x2000})
                          .build();
  const core_result r = recognise_core(image);
  ASSERT_TRUE(r.recognised);
  EXPECT_EQ(testing::count_of(r.messages, "warning: t.core has a segment extending past end of file\n"), 1U)
      << r.messages;
  EXPECT_EQ(r.handle->damage_warned, 1U);
  EXPECT_EQ(find(r.handle.get(), "load0")->size, 0x1000U);
}

TEST(ElfCore, ExtendedSegmentCountFromSectionHeaderZero) {
  core_builder b;
  b.segment({.data = filled(4)}).segment({.data = filled(4)});
  // This image is 52 + 64 + 4 + 4 = 124 bytes, so the 40-byte section header 0 appended at 124
  // stays 4-byte aligned.
  bytes image = b.build();
  const auto shoff = static_cast<std::uint32_t>(image.size());
  // Resizes before any data() pointer is taken, because growing the vector may move its storage.
  image.resize(image.size() + 40);
  b.put32(image.data() + shoff + 28, 2);  // sh_info holds the real count
  // e_shoff sits at 32. e_phnum 0xFFFF makes the count come from sh_info of section header 0.
  b.put32(image.data() + 32, shoff);
  b.put16(image.data() + 44, 0xFFFF);
  const core_result r = recognise_core(image);
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(section_names(r.handle.get()), (std::vector<std::string>{"load0", "load1"}));
}

// Every accessor answers nothing for bytes past the descriptor, however the offset is chosen.
TEST(ElfCore, NoteViewReadsNothingPastItsEnd) {
  // Bytes 4 and 5 form a 16-bit -2; "ab" is followed by a NUL, and "cde" runs to the last byte
  // with no NUL.
  const std::uint8_t desc[] = {0x01, 0x02, 0x03, 0x04, 0xfe, 0xff, 'a', 'b', 0, 'c', 'd', 'e'};
  const elf_note note{
      .type = 1, .name_size = 0, .name = nullptr, .desc_size = sizeof desc, .desc = desc, .desc_pos = 0};
  const elf_note_view view(elf32_little_vec, note);
  EXPECT_EQ(view.size(), sizeof desc);
  EXPECT_EQ(view.word(0), 0x04030201);
  // Bytes 8..11 are 00 'c' 'd' 'e', read little-endian. word(9) would need byte 12, one past the
  // end.
  EXPECT_EQ(view.word(8), 0x65646300);
  EXPECT_EQ(view.word(9), std::nullopt);
  // An offset this large would wrap if added to the field width, so the bounds check must not rely
  // on that sum.
  EXPECT_EQ(view.word(UINT64_MAX - 1), std::nullopt);
  EXPECT_EQ(view.signed16(4), -2);
  EXPECT_EQ(view.signed16(11), std::nullopt);
  // Bytes 4..11 read little-endian are fe ff 'a' 'b' 00 'c' 'd' 'e'. word64(5) would need 13
  // bytes.
  EXPECT_EQ(view.word64(4), 0x6564630062610000ULL + 0xfffe);
  EXPECT_EQ(view.word64(5), std::nullopt);
  EXPECT_EQ(view.byte(11), 'e');
  EXPECT_EQ(view.byte(12), std::nullopt);
  // text(at, n) reads at most n bytes and stops at a NUL. It answers nothing only when the n bytes
  // run past the descriptor.
  EXPECT_EQ(view.text(6, 6), "ab");
  EXPECT_EQ(view.text(9, 3), "cde");  // a full field without a NUL
  EXPECT_EQ(view.text(9, 4), std::nullopt);
  const elf_note_view big(elf32_big_vec, note);
  EXPECT_EQ(big.word(0), 0x01020304);
  const elf_note empty{.type = 1, .name_size = 0, .name = nullptr, .desc_size = 0, .desc = nullptr, .desc_pos = 0};
  // A descriptor of size zero yields no bytes, yet a zero-length text at offset 0 is still the
  // empty string.
  EXPECT_EQ(elf_note_view(elf32_little_vec, empty).byte(0), std::nullopt);
  EXPECT_EQ(elf_note_view(elf32_little_vec, empty).text(0, 0), "");
}

// Expected outcome of one core holding a single note segment. A null command or program means none
// is recorded, and a pid or signal of 0 means the table expects 0.
struct note_case {
  const char* name;
  std::vector<test_note> notes;
  const char* command;
  const char* program;
  int pid;
  int signal;
  std::vector<std::string> sections;  // after "note0"
};

// The only segment is the PT_NOTE one, so the note area is section note0 and the notes'
// pseudo-sections must follow it in the listed order.
void check_note_case(const note_case& c) {
  const core_result r = recognise_core(core_builder{}.notes(c.notes).build());
  ASSERT_TRUE(r.recognised) << c.name << r.messages;
  mox* h = r.handle.get();
  const char* command = mox_core_command(h);
  if (c.command == nullptr) {
    EXPECT_EQ(command, nullptr) << c.name;
  } else {
    EXPECT_STREQ(command, c.command) << c.name;
  }
  // The program name is read from the ELF core data directly, since only the command has a public
  // accessor here.
  const elf_core_data& core = *elf_core(h);
  if (c.program == nullptr) {
    EXPECT_EQ(core.program, nullptr) << c.name;
  } else {
    EXPECT_STREQ(core.program, c.program) << c.name;
  }
  EXPECT_EQ(mox_core_pid(h), c.pid) << c.name;
  EXPECT_EQ(mox_core_signal(h), c.signal) << c.name;
  std::vector<std::string> expected{"note0"};
  expected.insert(expected.end(), c.sections.begin(), c.sections.end());
  EXPECT_EQ(section_names(h), expected) << c.name;
}

TEST(ElfCore, OwnerParsers) {
  // NetBSD info descriptors are 156 bytes, with signal at 8, pid at 80 and command at 124. The
  // 31-character command leaves the 32nd byte zero.
  const bytes netbsd = desc_writer(156).word(8, 11).word(80, 42).text(124, "blink").desc;
  const bytes netbsd_long = desc_writer(156).word(80, 3).text(124, std::string(31, 'x')).desc;
  // OpenBSD info is 104 bytes: signal at 8, pid at 32, command at 72.
  const bytes openbsd = desc_writer(104).word(8, 9).word(32, 77).text(72, "logger").desc;
  // The FreeBSD status is a 28-byte header plus 8 register bytes: version 1, register size 8 at
  // offset 8, signal at 20 and thread id 100 at 24, which names ".reg/100".
  bytes freebsd_status = desc_writer(28 + 8).word(0, 1).word(8, 8).word(20, 6).word(24, 100).desc;
  // FreeBSD info is version 1, with the program at 8, the command at 25 and pid 731 at 108, in 112
  // bytes.
  const bytes freebsd_info = desc_writer(112).word(0, 1).text(8, "sensor").text(25, "sensor -p 2").word(108, 731).desc;
  // Solaris status holds a 16-bit signal at 136, pid at 216 and thread id 1 at 308. Solaris info
  // holds the program at 84 and the command at 100.
  const bytes solaris_status = desc_writer(432).half(136, 11).word(216, 900).word(308, 1).desc;
  const bytes solaris_info = desc_writer(260).text(84, "pump").text(100, "pump --prime").desc;
  // Pseudo-sections come in pairs: "name/id" first, then the plain name. In the NetBSD thread case
  // the id after '@' in the owner names the register sections.
  const note_case cases[] = {
      {"NetBSD process info",
       {{"NetBSD-CORE", 1, netbsd}},
       "blink",
       nullptr,
       42,
       11,
       {".note.netbsdcore.procinfo/42", ".note.netbsdcore.procinfo"}},
      {"NetBSD 31-byte command",
       {{"NetBSD-CORE", 1, netbsd_long}},
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       nullptr,
       3,
       0,
       {".note.netbsdcore.procinfo/3", ".note.netbsdcore.procinfo"}},
      {"NetBSD thread from the name",
       {{"NetBSD-CORE", 1, netbsd}, {"NetBSD-CORE@7", 33, filled(16)}, {"NetBSD-CORE@8", 35, filled(8)}},
       "blink",
       nullptr,
       42,
       11,
       {".note.netbsdcore.procinfo/42", ".note.netbsdcore.procinfo", ".reg/7", ".reg", ".reg2/8", ".reg2"}},
      {"NetBSD auxv and thread status",
       {{"NetBSD-CORE", 2, filled(12)}, {"NetBSD-CORE", 24, filled(4)}},
       nullptr,
       nullptr,
       0,
       0,
       {".auxv", ".note.netbsdcore.lwpstatus/0", ".note.netbsdcore.lwpstatus"}},
      {"OpenBSD",
       {{"OpenBSD", 10, openbsd}, {"OpenBSD", 20, filled(8)}, {"OpenBSD", 23, filled(4)}},
       "logger",
       nullptr,
       77,
       9,
       {".reg/77", ".reg", ".wcookie"}},
      {"OpenBSD others",
       {{"OpenBSD", 11, filled(8)}, {"OpenBSD", 21, filled(8)}, {"OpenBSD", 22, filled(8)}},
       nullptr,
       nullptr,
       0,
       0,
       {".auxv", ".reg2/0", ".reg2", ".reg-xfp/0", ".reg-xfp"}},
      {"FreeBSD",
       {{"FreeBSD", 1, freebsd_status}, {"FreeBSD", 3, freebsd_info}},
       "sensor -p 2",
       "sensor",
       731,
       6,
       {".reg/100", ".reg"}},
      {"FreeBSD sections",
       {{"FreeBSD", 2, filled(4)},
        {"FreeBSD", 7, filled(4)},
        {"FreeBSD", 16, filled(12)},
        {"FreeBSD", 0x202, filled(4)}},
       nullptr,
       nullptr,
       0,
       0,
       {".reg2/0", ".reg2", ".thrmisc/0", ".thrmisc", ".auxv", ".reg-xstate/0", ".reg-xstate"}},
      {"Solaris",
       {{"CORE", 1, solaris_status}, {"CORE", 3, solaris_info}},
       "pump --prime",
       "pump",
       900,
       11,
       {".reg/1", ".reg"}},
      {"Linux layouts record nothing",
       {{"CORE", 1, filled(144)}, {"CORE", 2, filled(8)}, {"CORE", 3, filled(124)}, {"CORE", 6, filled(16)}},
       nullptr,
       nullptr,
       0,
       0,
       {".reg2/0", ".reg2", ".auxv"}},
      {"owned register sets",
       {{"LINUX", 0x46e62b7f, filled(4)},
        {"LINUX", 0x400, filled(4)},
        {"GDB", 0xff000000, filled(4)},
        {"GDB", 0x900, filled(4)},
        {"CORE", 0x400, filled(4)}},
       nullptr,
       nullptr,
       0,
       0,
       {".reg-xfp/0", ".reg-xfp", ".reg-arm-vfp/0", ".reg-arm-vfp", ".gdb-tdesc/0", ".gdb-tdesc", ".reg-riscv-csr/0",
        ".reg-riscv-csr"}},
      {"Linux files and signal",
       {{"CORE", 0x46494c45, filled(4)}, {"X", 0x53494749, filled(4)}},
       nullptr,
       nullptr,
       0,
       0,
       {".note.linuxcore.file/0", ".note.linuxcore.file", ".note.linuxcore.siginfo/0", ".note.linuxcore.siginfo"}},
      {"SPU", {{"SPU/3/regs", 1, filled(4)}}, nullptr, nullptr, 0, 0, {"SPU/3/regs"}},
      {"ZOT build id only", {{"ZOT", 3, filled(20, 0xab)}, {"ZOT", 2, filled(8)}}, nullptr, nullptr, 0, 0, {}},
  };
  // The "owned register sets" case shows the owner matters: type 0x400 gives a section under LINUX
  // but nothing under CORE. The signal-information note is expected even under owner "X".
  for (const note_case& c : cases) check_note_case(c);
}

TEST(ElfCore, QnxNotesNameTheRememberedThread) {
  // The status gives pid 55 at 0, thread 3 at 4 and a 16-bit signal 11 at 12. The table expects /0
  // for the note before the status and /3 for the notes after it.
  const bytes status = desc_writer(16).word(0, 55).word(4, 3).half(12, 11).desc;
  const note_case c = {"QNX",
                       {{"QNX", 7, filled(8)}, {"QNX", 8, status}, {"QNX", 9, filled(8)}, {"QNX", 10, filled(8)}},
                       nullptr,
                       nullptr,
                       55,
                       11,
                       {".qnx_core_info/0", ".qnx_core_info", ".qnx_core_status/3", ".qnx_core_status", ".reg/3",
                        ".reg", ".reg2/3", ".reg2"}};
  check_note_case(c);
}

// With 8-byte alignment the descriptor starts at the next multiple of 8 after the name, and the
// next note after the padded descriptor.
TEST(ElfCore, EightByteAlignedNotes) {
  const core_result r =
      recognise_core(core_builder{}
                         .notes({{"CORE", 2, filled(12)}, {"LINUX", 0x46e62b7f, filled(4)}, {"CORE", 6, filled(8)}}, 8)
                         .build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(section_names(r.handle.get()),
            (std::vector<std::string>{"note0", ".reg2/0", ".reg2", ".reg-xfp/0", ".reg-xfp", ".auxv"}));
  // The note area starts after the header and one program header. With "CORE" padded to 8 the
  // first descriptor sits at 24; the 12-byte descriptor pads to 16, so the next note starts at 40.
  const std::uint64_t area = 52 + 32;
  EXPECT_EQ(static_cast<std::uint64_t>(find(r.handle.get(), ".reg2")->file_pos), area + 24);
  EXPECT_EQ(static_cast<std::uint64_t>(find(r.handle.get(), ".reg-xfp")->file_pos), area + 40 + 24);
  EXPECT_EQ(static_cast<std::uint64_t>(find(r.handle.get(), ".auxv")->file_pos), area + 72 + 24);
}

TEST(ElfCore, Win32ProcessNotes) {
  // Each win32 descriptor begins with a kind word. Process (1) carries pid 99 and signal 5, thread
  // (2) carries id 12, and module (3) carries base 0x400000 and name size 8.
  const bytes process = desc_writer(12).word(0, 1).word(4, 99).word(8, 5).desc;
  const bytes thread = desc_writer(40).word(0, 2).word(4, 12).word(8, 1).desc;
  const bytes module = desc_writer(20).word(0, 3).word(4, 0x400000).word(8, 8).desc;
  const bytes short_name = desc_writer(16).word(0, 3).word(4, 0x10).word(8, 9).desc;
  const bytes small = desc_writer(12).word(0, 4).desc;
  const core_result r = recognise_core(core_builder{}
                                           .notes({{"win32", 18, process},
                                                   {"win32", 18, thread},
                                                   {"win32", 18, module},
                                                   {"win32", 18, short_name},
                                                   {"win32", 18, small}})
                                           .build());
  ASSERT_TRUE(r.recognised) << r.messages;
  EXPECT_EQ(mox_core_pid(r.handle.get()), 99);
  EXPECT_EQ(mox_core_signal(r.handle.get()), 5);
  EXPECT_EQ(section_names(r.handle.get()),
            (std::vector<std::string>{"note0", ".reg/12", ".reg", ".module/00400000", ".module/00000010"}));
  // The thread descriptor is 40 bytes, and the expected register section takes the 28 bytes after
  // its first 12.
  EXPECT_EQ(find(r.handle.get(), ".reg")->size, 28U);
  // 12 + 8 = 20 fits the module; the short one claims a 9-byte name in 16 bytes and still yields a
  // section, of size 0.
  EXPECT_EQ(find(r.handle.get(), ".module/00400000")->size, 20U);
  EXPECT_EQ(find(r.handle.get(), ".module/00000010")->size, 0U);
  EXPECT_EQ(testing::count_of(r.messages,
                              "t.core: win32pstatus NOTE_INFO_MODULE of size 16 is too small to contain a "
                              "name of size 9\n"),
            1U)
      << r.messages;
  EXPECT_EQ(testing::count_of(r.messages,
                              "t.core: warning: win32pstatus NOTE_INFO_MODULE64 of size 12 bytes is too "
                              "small\n"),
            1U)
      << r.messages;
}

// Area is 84. The first descriptor follows a 12-byte header and "CORE" padded to 8. The second
// note then starts 8 bytes later, so its descriptor lies another 12 + 8 bytes on.
TEST(ElfCore, PseudoSectionsPointAtTheirDescriptors) {
  const core_result r = recognise_core(core_builder{}.notes({{"CORE", 2, filled(8)}, {"CORE", 6, filled(16)}}).build());
  ASSERT_TRUE(r.recognised);
  const std::uint64_t area = 52 + 32;
  const mox_section* pair[] = {find(r.handle.get(), ".reg2/0"), find(r.handle.get(), ".reg2")};
  for (const mox_section* s : pair) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, MOX_SEC_HAS_CONTENTS);
    EXPECT_EQ(s->size, 8U);
    EXPECT_EQ(static_cast<std::uint64_t>(s->file_pos), area + 12 + 8);
    EXPECT_EQ(s->align_log2, 2U);
  }
  const mox_section* auxv = find(r.handle.get(), ".auxv");
  EXPECT_EQ(static_cast<std::uint64_t>(auxv->file_pos), area + 12 + 8 + 8 + 12 + 8);
  EXPECT_EQ(auxv->align_log2, 2U);
}

TEST(ElfCore, MalformedNotesFailTheCore) {
  struct test_case {
    const char* name;
    std::vector<test_note> notes;
  };
  const test_case cases[] = {
      {"NetBSD process info too short", {{"NetBSD-CORE", 1, filled(155)}}},
      {"OpenBSD process info too short", {{"OpenBSD", 10, filled(100)}}},
      {"FreeBSD process info of another version", {{"FreeBSD", 3, filled(112)}}},
      {"FreeBSD registers past the descriptor", {{"FreeBSD", 1, desc_writer(32).word(0, 1).word(8, 8).desc}}},
      {"QNX status too short", {{"QNX", 8, filled(12)}}},
      {"ZOT build id of no bytes", {{"ZOT", 3, {}}}},
  };
  for (const test_case& c : cases)
    EXPECT_FALSE(recognise_core(core_builder{}.notes(c.notes).build()).recognised) << c.name;
  // A note that claims more bytes than its area holds.
  core_builder b;
  bytes image = b.notes({{"CORE", 2, filled(8)}}).build();
  // Patches descsz of the first note at area start + 4 to 64, while the whole note occupies only
  // 12 + 8 + 8 = 28 bytes.
  b.put32(image.data() + 52 + 32 + 4, 64);
  EXPECT_FALSE(recognise_core(image).recognised);
}

TEST(ElfCore, CommandOfNonCoreHandles) {
  // An object handle, not a core. The command query returns null and sets
  // MOX_ERR_INVALID_OPERATION; the error is cleared first so only this call can set it.
  const bytes object =
      testing::elf32_builder{}.little().machine(EM_AVR).section(".text", SHT_PROGBITS, SHF_ALLOC, 4).build();
  const testing::recognition r = testing::recognise_object(object);
  ASSERT_TRUE(r.recognised);
  mox_set_error(MOX_ERR_NONE);
  EXPECT_EQ(mox_core_command(r.handle.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// A loaded segment that starts with an ELF header whose note segment holds the build identifier.
bytes core_with_mapped_executable(const bytes& id) {
  core_builder inner;
  bytes exe = inner.notes({{"ZOT", 3, id}}).build();
  exe[16] = ET_EXEC;
  return core_builder{}.segment({.data = exe, .flags = PF_X}).build();
}

TEST(ElfCore, BuildIdentifierFromTheMappedExecutable) {
  const bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  const core_result r = recognise_core(core_with_mapped_executable(id));
  ASSERT_TRUE(r.recognised) << r.messages;
  const auto* found = static_cast<const elf_build_id*>(r.handle->build_identifier);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(bytes(found->bytes, found->bytes + found->size), id);
}

// The build id is copied into memory allocated through the executable's handle and attached
// directly, so the comparison sees exactly the given bytes. EXPECT_TRUE lets a failed recognition
// continue.
handle_ptr executable_named(const char* name, const bytes& build_id) {
  const bytes image = testing::elf32_builder{}.little().machine(3).type(ET_EXEC).no_section_headers().build();
  handle_ptr h(mox_open_memory(name, "elf32-little", image.data(), image.size()));
  EXPECT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
  auto* id = pool_new<elf_build_id>(h.get());
  auto* copy = static_cast<std::uint8_t*>(mox_alloc(h.get(), build_id.size()));
  std::memcpy(copy, build_id.data(), build_id.size());
  id->bytes = copy;
  id->size = build_id.size();
  h->build_identifier = id;
  return h;
}

TEST(ElfCore, BuildIdentifierScansStopWhenTheirBudgetIsSpent) {
  const bytes id = {1, 2, 3, 4};
  const bytes image = core_with_mapped_executable(id);
  const core_result r = recognise_core(image);
  ASSERT_TRUE(r.recognised);
  ASSERT_NE(r.handle->build_identifier, nullptr);
  // Taken by reference so each case below can reset the remaining budget.
  elf_core_data& core = *elf_core(r.handle.get());
  // Recognition read the header, one program header and the note area of the mapped file.
  EXPECT_LT(core.scan_budget, 2 * image.size());
  // File offset of the mapped executable inside the core, from the first program header.
  const std::uint64_t mapped_at = elf_data(r.handle.get())->program_headers[0].p_offset;
  struct test_case {
    std::uint64_t budget;
    bool found;
  };
  // The scan reads 52 bytes of header, 32 of program header, then the note area.
  const std::uint64_t notes = 12 + 4 + id.size();
  // Each failing budget is one byte short of a stage: 51 for the header, 83 for the program
  // header, and one byte under the whole note. The exact sum succeeds.
  const test_case cases[] = {{51, false}, {52 + 31, false}, {52 + 32 + notes - 1, false}, {52 + 32 + notes, true}};
  for (const test_case& c : cases) {
    // Cleared so each scan must find the identifier itself rather than reuse an earlier result.
    r.handle->build_identifier = nullptr;
    core.scan_budget = c.budget;
    EXPECT_EQ(elf_scan_core_build_id(r.handle.get(), mapped_at), c.found) << c.budget;
  }
}

TEST(ElfCore, MatchesExecutable) {
  const bytes id = {9, 8, 7, 6};
  const bytes solaris_info = desc_writer(260).text(84, "pump").text(100, "pump --prime").desc;
  core_builder inner;
  bytes exe = inner.notes({{"ZOT", 3, id}}).build();
  exe[16] = ET_EXEC;
  // The named core holds a Solaris-style info note naming program "pump", plus the mapped
  // executable carrying build id 9 8 7 6.
  const core_result named =
      recognise_core(core_builder{}.notes({{"CORE", 3, solaris_info}}).segment({.data = exe}).build());
  ASSERT_TRUE(named.recognised) << named.messages;
  ASSERT_NE(named.handle->build_identifier, nullptr);
  // Holds no notes and no mapped executable, so neither a program name nor an identifier is known.
  const core_result anonymous = recognise_core(core_builder{}.segment({.data = filled(4)}).build());
  ASSERT_TRUE(anonymous.recognised);

  struct test_case {
    const char* name;
    mox* core;
    const char* executable;
    bytes executable_id;
    bool matches;
  };
  // A matching identifier wins whatever the name. With identifiers differing, only a path whose
  // base name equals "pump" matches, and "pumps" does not. A core that knows nothing matches any
  // executable.
  const test_case cases[] = {
      {"same build identifier", named.handle.get(), "bin/other", id, true},
      {"other identifier, other name", named.handle.get(), "bin/other", {9, 8, 7}, false},
      {"other identifier, same base name", named.handle.get(), "/usr/bin/pump", {1, 2, 3, 4}, true},
      {"longer name", named.handle.get(), "/usr/bin/pumps", {1}, false},
      {"nothing known about the core", anonymous.handle.get(), "/usr/bin/pumps", {1}, true},
  };
  for (const test_case& c : cases) {
    const handle_ptr executable = executable_named(c.executable, c.executable_id);
    EXPECT_EQ(mox_core_matches_executable(c.core, executable.get()), c.matches) << c.name;
  }

  const bytes avr_object =
      testing::elf32_builder{}.little().machine(EM_AVR).section(".text", SHT_PROGBITS, SHF_ALLOC, 4).build();
  const testing::recognition avr = testing::recognise_object(avr_object);
  ASSERT_TRUE(avr.recognised);
  mox_set_error(MOX_ERR_NONE);
  // The AVR object and the core of machine 3 are not matched, and the error is set to
  // MOX_ERR_SYSTEM_CALL.
  EXPECT_FALSE(mox_core_matches_executable(named.handle.get(), avr.handle.get()));
  EXPECT_EQ(mox_get_error(), MOX_ERR_SYSTEM_CALL);
}

}  // namespace
}  // namespace libmox
