// Tests of what the text formats share: digit decoding, the read window and the output queue.
#include "lib/formats/text/hex_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/core_test_util.h"
#include "lib/core/error.h"

namespace libmox {
namespace {

using testing::handle_ptr;

TEST(HexDigits, EveryByteHasAValue) {
  for (int c = 0; c < 256; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    EXPECT_EQ(is_hex_digit(c), digit) << c;
    const auto byte = static_cast<std::uint8_t>(c);
    if (!digit) EXPECT_EQ(hex_value(byte), 0u) << "a stray character counts as 0: " << c;
  }
  EXPECT_FALSE(is_hex_digit(-1));
  const std::uint8_t pair[] = {'c', 'F'};
  EXPECT_EQ(hex_byte(pair), 0xCFu);
}

// Runs both decoders over the same text and expects the same bytes, sum and answer.
void expect_same_decoding(const std::string& text, const std::string& what) {
  const std::size_t pairs = text.size() / 2;
  std::vector<std::uint8_t> padded(text.begin(), text.end());
  padded.resize(text.size() + HEX_RUN_SLACK, 'f');  // digits past the end must not count
  std::vector<std::uint8_t> scalar(pairs + 1, 0xA5);
  std::vector<std::uint8_t> vector(pairs + HEX_RUN_SLACK, 0xA5);
  unsigned scalar_sum = 7;
  unsigned vector_sum = 7;
  const bool scalar_ok = decode_hex_pairs(padded.data(), pairs, scalar.data(), scalar_sum);
  const bool vector_ok = decode_hex_run(padded.data(), pairs, vector.data(), vector_sum);
  EXPECT_EQ(vector_ok, scalar_ok) << what;
  EXPECT_EQ(vector_sum, scalar_sum) << what;
  for (std::size_t i = 0; i < pairs; ++i) ASSERT_EQ(vector[i], scalar[i]) << what << ", byte " << i;
  // Both summing decoders, the one of every machine and the one made for this machine, agree
  // where they answer at all, and change nothing where they do not.
  std::uint64_t expected_head = 0;
  for (std::size_t i = std::min<std::size_t>(pairs, 8); i-- > 0;) expected_head = expected_head << 8 | scalar[i];
  for (const auto& [name, summing] : {std::pair{"pair by pair", &sum_hex_pairs}, std::pair{"fastest", &sum_hex_run}}) {
    std::uint64_t head = 0x5A5A;
    unsigned sum = 7;
    const bool summed = summing(padded.data(), pairs, head, sum);
    EXPECT_EQ(summed, scalar_ok) << what << ", " << name;
    if (!summed) {
      EXPECT_EQ(sum, 7u) << what << ", " << name;
      EXPECT_EQ(head, 0x5A5Au) << what << ", " << name;
      continue;
    }
    EXPECT_EQ(sum, scalar_sum) << what << ", " << name;
    EXPECT_EQ(head, expected_head) << what << ", " << name;
  }
}

TEST(HexDigits, TheRunDecoderAgreesWithThePairDecoder) {
  std::string all_digits;
  for (int i = 0; i < 2 * 260; ++i) all_digits += "0123456789abcdefABCDEF"[i % 22];
  // Every length from nothing to past two blocks of sixteen characters, and the longest runs of
  // a record (more blocks than the summing decoder adds up in one go).
  for (std::size_t pairs = 0; pairs <= 40; ++pairs)
    expect_same_decoding(all_digits.substr(0, 2 * pairs), "length " + std::to_string(pairs));
  for (std::size_t pairs : {127u, 128u, 129u, 136u, 255u, 260u})
    expect_same_decoding(all_digits.substr(0, 2 * pairs), "length " + std::to_string(pairs));
  // Every byte value as each of a run's characters, so that every neighbour of the digit and
  // letter ranges ('/', ':', '@', 'G', '`', 'g', 0x80, 0xFF ...) meets every position of a block.
  for (std::size_t length : {16u, 34u, 42u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string text = all_digits.substr(0, length);
        text[at] = static_cast<char>(c);
        expect_same_decoding(text, "byte " + std::to_string(c) + " at " + std::to_string(at) + " of " +
                                       std::to_string(length));
      }
    }
  }
  expect_same_decoding("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "largest sum");
  expect_same_decoding(std::string(2 * 260, 'F'), "largest sum of the longest run");
  std::string stray_late = std::string(2 * 260, 'F');
  stray_late[2 * 259 + 1] = 'G';
  expect_same_decoding(stray_late, "a stray character in the last block of the longest run");
}

TEST(HexDigits, CharactersShownInMessages) {
  struct {
    std::uint8_t c;
    const char* shown;
  } cases[] = {{' ', " "}, {'~', "~"}, {'G', "G"}, {0x7F, "\\177"}, {0x80, "\\200"}, {'\n', "\\012"}, {0, "\\000"}};
  for (const auto& c : cases) EXPECT_STREQ(show_character(c.c).text, c.shown) << int{c.c};
}

TEST(TextWindow, ReadsAcrossWindowsAndReportsTheEnd) {
  std::string bytes;
  for (std::size_t i = 0; i < text_window::WINDOW_SIZE + 100; ++i) bytes += static_cast<char>('a' + i % 26);
  handle_ptr h(mox_open_memory("w.txt", nullptr, bytes.data(), bytes.size()));
  text_window window(h.get());
  ASSERT_TRUE(window.start(text_window::WINDOW_SIZE - 3));
  std::uint8_t piece[6];
  ASSERT_TRUE(window.take(piece, sizeof piece));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), 6), bytes.substr(text_window::WINDOW_SIZE - 3, 6));
  EXPECT_EQ(window.offset(), text_window::WINDOW_SIZE + 3);
  EXPECT_EQ(window.next(), bytes[text_window::WINDOW_SIZE + 3]);
  std::size_t rest = 0;
  while (window.next() >= 0) ++rest;
  EXPECT_EQ(rest, 96u);
  EXPECT_FALSE(window.failed());
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
  EXPECT_EQ(window.next(), -1) << "the end stays the end";

  ASSERT_TRUE(window.start(bytes.size() - 2));
  EXPECT_FALSE(window.take(piece, 3));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

TEST(TextWindow, ExposesTheBytesAheadAndTheirCount) {
  std::string bytes(text_window::WINDOW_SIZE + 10, 'x');
  bytes[text_window::WINDOW_SIZE - 1] = 'y';
  handle_ptr h(mox_open_memory("w.txt", nullptr, bytes.data(), bytes.size()));
  text_window window(h.get());
  ASSERT_TRUE(window.start(0));
  EXPECT_EQ(window.available(), 0u) << "nothing is read before the first byte is asked for";
  EXPECT_EQ(window.next(), 'x');
  EXPECT_EQ(window.available(), text_window::WINDOW_SIZE - 1);
  window.advance(text_window::WINDOW_SIZE - 2);
  EXPECT_EQ(window.available(), 1u);
  EXPECT_EQ(window.here()[0], 'y');
  EXPECT_EQ(window.offset(), text_window::WINDOW_SIZE - 1);
  EXPECT_EQ(window.next(), 'y');
  EXPECT_EQ(window.next(), 'x') << "the next window follows on";
  EXPECT_EQ(window.available(), 9u);
}

TEST(TextWindow, SkipsToAMarkAcrossWindows) {
  std::string bytes(3 * text_window::WINDOW_SIZE, 'x');
  bytes[5] = '%';
  bytes[2 * text_window::WINDOW_SIZE + 7] = '%';
  handle_ptr h(mox_open_memory("w.txt", nullptr, bytes.data(), bytes.size()));
  text_window window(h.get());
  ASSERT_TRUE(window.start(0));
  EXPECT_EQ(window.skip_to('%'), '%');
  EXPECT_EQ(window.offset(), 6u);
  EXPECT_EQ(window.skip_to('%'), '%');
  EXPECT_EQ(window.offset(), 2 * text_window::WINDOW_SIZE + 8);
  EXPECT_EQ(window.next(), 'x');
  EXPECT_EQ(window.skip_to('%'), -1);
  EXPECT_FALSE(window.failed());
  EXPECT_EQ(mox_get_error(), MOX_ERR_FILE_TRUNCATED);
}

TEST(TextQueue, PiecesStayInAddressOrder) {
  handle_ptr h(mox_open_memory("q", nullptr, "", 0));
  text_piece_queue queue{};
  const struct {
    mox_vma address;
    const char* tag;
  } pieces[] = {{0x20, "a"}, {0x10, "b"}, {0x20, "c"}, {0x10, "d"}, {0x30, "e"}, {0x00, "f"}};
  for (const auto& p : pieces) ASSERT_TRUE(text_queue_piece(h.get(), queue, p.address, p.tag, 1));
  std::string order;
  for (const text_piece* p = queue.head; p != nullptr; p = p->next) order += static_cast<char>(p->data[0]);
  // An equal address goes after the last piece when it is the last; otherwise before the first
  // piece whose address is not below its own.
  EXPECT_EQ(order, "fdbace");
  EXPECT_EQ(queue.tail->data[0], 'e');
}

TEST(TextArchitecture, AnUnknownMachineIsAlwaysAccepted) {
  handle_ptr h(mox_open_memory("a", nullptr, "", 0));
  EXPECT_TRUE(text_set_arch_and_machine(h.get(), MOX_ARCH_UNKNOWN, 12345));
  EXPECT_EQ(h->architecture_entry, &mox_unknown_arch);
  EXPECT_TRUE(text_set_arch_and_machine(h.get(), MOX_ARCH_AVR, 5));
  EXPECT_STREQ(mox_handle_arch_name(h.get()), "avr:5");
  EXPECT_FALSE(text_set_arch_and_machine(h.get(), MOX_ARCH_AVR, 7)) << "a known architecture keeps its checks";
  EXPECT_EQ(mox_get_error(), MOX_ERR_BAD_VALUE);
}

}  // namespace
}  // namespace libmox
