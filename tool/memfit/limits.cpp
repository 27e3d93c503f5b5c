// Where a file's limits come from, and the verdict on its use: sizes, addresses and thresholds.
#include "tool/memfit/limits.h"

#include <algorithm>
#include <cinttypes>

#include "tool/memfit/report_text.h"

namespace memfit {

namespace {

// The 100 % threshold that judge_share uses to decide a region is over its whole size.
constexpr typed_number whole_device{100, 0};

// The device named on the command line, by --mcu or through --board.
const device* chosen_device(const memfit_settings& settings) {
  // --mcu takes precedence over --board when both are given.
  if (settings.mcu != nullptr) return settings.mcu;
  return settings.chosen_board != nullptr ? settings.chosen_board->mcu : nullptr;
}

// Called only when chosen_device found a device, so when --mcu is absent the board is set and its
// name can be recorded.
void limits_from_device(const memfit_settings& settings, const device& chosen, device_limits& limits) {
  limits.name = chosen.name;
  limits.source = settings.mcu != nullptr ? "--mcu" : "--board";
  if (settings.mcu == nullptr) limits.board = settings.chosen_board->name;
  limits.sizes[region_kind::flash] = chosen.flash;
  limits.sizes[region_kind::ram] = chosen.ram;
  limits.sizes[region_kind::eeprom] = chosen.eeprom;
  limits.ram_start = chosen.ram_start;
}

// A zero in the note means the device has no such memory: no limit rather than a limit of 0.
void limits_from_note(const avr_device_note& note, device_limits& limits) {
  // The note's name becomes the limits' name even when empty.
  limits.name = note.name;
  limits.source = "device note";
  for (const auto& [region, bytes] :
       {std::pair{region_kind::flash, note.flash_size}, std::pair{region_kind::ram, note.ram_size},
        std::pair{region_kind::eeprom, note.eeprom_size}})
    if (bytes != 0) limits.sizes[region] = bytes;
  // Without SRAM in the note, ram_start stays unset, so judge_placement skips the RAM placement
  // check.
  if (note.ram_size != 0) limits.ram_start = note.ram_start;
}

// --flash, --ram and --eeprom stand over whatever else named the size.
void limits_from_options(const memfit_settings& settings, device_limits& limits) {
  // Only sizes given on the command line replace earlier ones. The source becomes, for example,
  // "--mcu and options", or just "options" when nothing else named a size.
  bool from_options = false;
  for (const region_kind region : all_regions) {
    if (!settings.sizes[region]) continue;
    limits.sizes[region] = settings.sizes[region];
    from_options = true;
  }
  if (from_options) limits.source = limits.source.empty() ? "options" : limits.source + " and options";
}

// The bootloader's share of flash, from --boot-size or else the board.
void reserve_bootloader(const memfit_settings& settings, device_limits& limits) {
  // An explicit --boot-size of 0 also overrides a board's bootloader, since it reaches the early
  // return below.
  const std::uint64_t boot = settings.boot_size                 ? *settings.boot_size
                             : settings.chosen_board != nullptr ? settings.chosen_board->boot_size
                                                                : 0;
  if (boot == 0) return;
  const std::optional<std::uint64_t> flash = limits.sizes[region_kind::flash];
  if (!flash) {
    limits.problem = "--boot-size needs a flash size (--mcu, --board, --flash or the device note)";
    return;
  }
  // For example, 32768 bytes of boot on 32768 bytes of flash is rejected, while 512 leaves 32256.
  if (boot >= *flash) {
    limits.problem =
        formatted("a bootloader of %" PRIu64 " bytes leaves nothing of %" PRIu64 " bytes of flash", boot, *flash);
    return;
  }
  limits.boot_size = boot;
  // Flash shrinks to the program part and the bootloader is kept apart, so judge_placement can
  // tell bytes in the bootloader from bytes past it.
  limits.sizes[region_kind::flash] = *flash - boot;
}

// The part of `spans` inside [low, high): its byte count and its extent.
struct clipped_spans {
  std::uint64_t bytes = 0;
  address_span extent;
};

// Each span is cut to the window. The extent runs from the first kept span's start to the last
// kept span's end, in vector order. Example: spans [0x50,0x80) and [0x200,0x300) in window
// [0x60,0x250) give 0x20 + 0x50 = 0x70 bytes and extent [0x60,0x250).
clipped_spans clip(const std::vector<address_span>& spans, std::uint64_t low, std::uint64_t high) {
  clipped_spans clipped;
  for (const address_span& span : spans) {
    const std::uint64_t first = std::max(span.first, low), end = std::min(span.end, high);
    if (first >= end) continue;
    // Each kept span adds at least one byte, so zero bytes so far marks the first kept span.
    if (clipped.bytes == 0) clipped.extent.first = first;
    clipped.bytes += end - first;
    clipped.extent.end = end;
  }
  return clipped;
}

// Records a failure and marks the region failed, replacing any state it had.
void fail(verdict& out, region_kind region, std::string message) {
  out.failures.push_back(std::move(message));
  out.states[region] = region_state::failed;
}

// Bytes outside the part of its region that the device has: past the end of flash or EEPROM,
// below or past SRAM.
void judge_placement(const file_usage& usage, const device_limits& limits, region_kind region, verdict& out) {
  // Three windows follow from start, size and boot. For example, flash of 32256 with a 512-byte
  // boot gives bootloader [32256,32768) and past from 32768. SRAM of 2048 from 0x100 gives below
  // [0,0x100) and past from 0x900; for RAM the bootloader window is empty.
  const std::optional<std::uint64_t> size = limits.sizes[region];
  if (!size) return;
  // Without the SRAM start only the size is known, not where the device's SRAM lies.
  if (region == region_kind::ram && !limits.ram_start) return;
  const std::vector<address_span>& spans = usage.regions[region].spans;
  const std::uint64_t start = region == region_kind::ram ? *limits.ram_start : 0;
  const std::string name = region_name(region);
  const clipped_spans below = clip(spans, 0, start);
  if (below.bytes != 0)
    fail(out, region, name + ": " + bytes_text(below.bytes) + " below the start at " + span_text(below.extent));
  const std::uint64_t boot = region == region_kind::flash ? limits.boot_size : 0;
  const clipped_spans in_boot = clip(spans, start + *size, start + *size + boot);
  if (in_boot.bytes != 0)
    fail(out, region, name + ": " + bytes_text(in_boot.bytes) + " in the bootloader at " + span_text(in_boot.extent));
  const clipped_spans past = clip(spans, start + *size + boot, UINT64_MAX);
  if (past.bytes != 0)
    fail(out, region, name + ": " + bytes_text(past.bytes) + " past the end at " + span_text(past.extent));
}

// Checks run in order and stop at the first failure: over the whole size, then --fail-above, then
// --warn-above, so a failing region gets no warning as well.
void judge_share(const file_usage& usage, const device_limits& limits, region_kind region,
                 const memfit_settings& settings, verdict& out) {
  const std::optional<std::uint64_t> size = limits.sizes[region];
  if (!size) return;
  const std::uint64_t used = usage.regions[region].used;
  const std::string name = region_name(region);
  if (share_above(used, *size, whole_device)) {
    fail(out, region,
         name + ": over by " + bytes_text(used - *size) + " (" + share_text_above(used, *size, whole_device) + " %)");
    return;
  }
  const auto above = [&](const typed_number& percent) {
    return name + " use " + share_text_above(used, *size, percent) + "% is above " + number_text(percent) + "%";
  };
  if (settings.fail_above && share_above(used, *size, *settings.fail_above)) {
    fail(out, region, above(*settings.fail_above));
    return;
  }
  if (!settings.warn_above || !share_above(used, *size, *settings.warn_above)) return;
  out.warnings.push_back(above(*settings.warn_above));
  // std::max raises the state to warned but, by the enum's order, does not lower a state placement
  // already set.
  out.states[region] = std::max(out.states[region], region_state::warned);
}

// Overlapping writes become notes, not failures; a most_writes of 2 reads "twice", any other count
// "more than once".
void judge_overlap(const file_usage& usage, region_kind region, verdict& out) {
  const overlap_use& overlap = usage.regions[region].overlap;
  if (overlap.bytes == 0) return;
  const char* how_often = overlap.most_writes == 2 ? "twice" : "more than once";
  out.notes.push_back(std::string(region_name(region)) + ": " + bytes_text(overlap.bytes) + " written " + how_often +
                      " at " + span_text(overlap.extent));
}

// Unplaced bytes fail without marking any region. Unlike clip, the extent takes the lowest start
// and the highest end over all spans, whatever their order.
void judge_unplaced(const std::vector<address_span>& unplaced, verdict& out) {
  if (unplaced.empty()) return;
  std::uint64_t bytes = 0;
  for (const address_span& span : unplaced) bytes += span.end - span.first;
  address_span extent = unplaced.front();
  for (const address_span& span : unplaced) {
    extent.first = std::min(extent.first, span.first);
    extent.end = std::max(extent.end, span.end);
  }
  out.failures.push_back(bytes_text(bytes) + " outside every region at " + span_text(extent));
}

}  // namespace

// Sizes come from the command-line device, else from the note, and options override them. The
// bootloader is taken last, from whichever flash size won: --flash 32768 with --boot-size 512
// leaves 32256.
device_limits resolve_limits(const memfit_settings& settings, const file_usage& usage) {
  device_limits limits;
  if (const device* chosen = chosen_device(settings)) {
    limits_from_device(settings, *chosen, limits);
  } else if (usage.note) {
    limits_from_note(*usage.note, limits);
  }
  limits_from_options(settings, limits);
  reserve_bootloader(settings, limits);
  return limits;
}

// An implausible note is dropped from usage, so it must be checked before resolve_limits to keep
// that function from using it. Disagreements only produce messages; the command line still
// decides.
std::vector<std::string> check_note(const memfit_settings& settings, file_usage& usage) {
  std::vector<std::string> messages;
  if (!usage.note) return messages;
  const std::string reason = implausible_note_reason(*usage.note);
  if (!reason.empty()) {
    messages.push_back("device note ignored: it gives " + reason);
    usage.note.reset();
    return messages;
  }
  const avr_device_note& note = *usage.note;
  const device* chosen = chosen_device(settings);
  if (chosen != nullptr && !note.name.empty() && !same_name(chosen->name, note.name)) {
    const std::string option = settings.mcu != nullptr
                                   ? "--mcu " + chosen->name
                                   : "--board " + settings.chosen_board->name + " (" + chosen->name + ")";
    messages.push_back(option + " differs from the device named in the file (" + shown_text(note.name) + "); using " +
                       chosen->name);
  }
  for (const auto& [region, noted] :
       {std::pair{region_kind::flash, note.flash_size}, std::pair{region_kind::ram, note.ram_size},
        std::pair{region_kind::eeprom, note.eeprom_size}}) {
    const std::optional<std::uint64_t>& given = settings.sizes[region];
    // A size is compared only when an option gave it and the note records that memory.
    if (!given || noted == 0 || *given == noted) continue;
    messages.push_back(formatted("--%s %" PRIu64 " differs from the device note's %" PRIu32 "; using %" PRIu64,
                                 region_name(region), *given, noted, *given));
  }
  return messages;
}

verdict judge(const file_usage& usage, const device_limits& limits, const memfit_settings& settings) {
  verdict judged;
  // No source means neither a device, a note nor an option named any limit.
  judged.no_limits = limits.source.empty();
  // Limits that cannot be applied (a bootloader as large as the flash) leave nothing that fits.
  if (!limits.problem.empty()) judged.failures.push_back(limits.problem);
  // For each shown region: overlap notes, then placement, then share. A region can collect both
  // placement and share failures.
  for (const region_kind region : shown_regions(usage)) {
    judge_overlap(usage, region, judged);
    judge_placement(usage, limits, region, judged);
    judge_share(usage, limits, region, settings, judged);
  }
  judge_unplaced(usage.unplaced, judged);
  return judged;
}

// Failures come first, so a limits problem or unplaced bytes reads "does not fit" even when no
// limits are set.
const char* verdict_name(const verdict& judged) {
  if (!judged.failures.empty()) return "does not fit";
  if (judged.no_limits) return "no limits";
  return "fits";
}

}  // namespace memfit
