// Reads one frame of channel words from the board.
#pragma once

#include <cstdint>

constexpr std::int16_t BOARD_PORT = 0x164;
constexpr int CHANNEL_SLOTS = 8;
// Preset of every channel before a frame: no reading arrived.
constexpr std::int16_t NO_READING = 0x7FFF;

// Register offsets from the base port.
constexpr int STATUS_OFFSET = 0;  // bit 0 clear: a byte is ready
constexpr int DATA_OFFSET = 2;    // each read yields the next byte

// What the reader assumes of the board's pace, in the clock's hundredths
// (chanscan.cpp says why): a byte read less than FRAME_LIFE (200 ms) after
// its frame's start is that frame's, and the board's next frame begins no
// sooner; the board quiet for FRAME_GAP (10 to 20 ms) is between two frames.
constexpr std::uint32_t FRAME_LIFE_HUNDREDTHS = 19;
constexpr std::uint32_t FRAME_GAP_HUNDREDTHS = 2;

// How long the reader lets the processor go after a poll that finds no
// byte, in microseconds (the rule is in chanscan.cpp): between a frame's
// bytes and while it looks for a pause; while the board's next frame cannot
// have begun yet, up to then, at most WAIT_QUIET_US at a time; for a
// frame's first byte from then on, for FRAME_LIFE; and after that.
constexpr std::uint32_t WAIT_IN_FRAME_US = 500;
constexpr std::uint32_t WAIT_QUIET_US = 50000;
constexpr std::uint32_t WAIT_FIRST_BYTE_US = 1000;
constexpr std::uint32_t WAIT_LATE_FRAME_US = 5000;

// How a frame ended.
enum class frame_end {
    complete,  // every byte arrived
    deadline,  // deadline_seconds passed first, or its last bytes came too late to be its own
    held_up,   // a hold-up after its first byte cost it its last channels
};

// What the frame reader knows of the board from one frame to the next. The
// caller keeps one for the whole run, as it keeps its channel array, and
// gives it to every call; a new one knows nothing yet.
struct frame_reader {
    bool next_known = false;       // next_after holds
    std::uint32_t next_after = 0;  // the board's next frame began after this (hundredths of the day)
    int at = 0;  // bytes of the board's current frame already read; 0: at a frame's first byte
    // The board offers its frames back to back, without a pause, and so
    // loses none while the program does not run: seen when the search for a
    // frame's start found it by the count of bytes, forgotten once the board
    // has nothing on offer.
    bool back_to_back = false;
    // The board's frames that the reader read, in whole or in part, and
    // dropped to find where the next one starts: they are in no record.
    // Counted in whole frames of bytes; it only grows.
    std::int64_t dropped_frames = 0;
    // The board's next frame cannot begin before this hundredth of the day
    // (quiet_known): a frame's life after the start of the last frame read
    // whole in step.
    bool quiet_known = false;
    std::uint32_t quiet_until = 0;
    // Poll the status register without a pause (--busy-poll), for a board
    // that does not keep to the pace the waits assume.
    bool busy_poll = false;
    // The errno of the first wait that failed (0: none); the reader has
    // polled without a pause since.
    int wait_error = 0;
};

// Reads 2 * channel_count bytes (low byte first, channel 0 first) from the
// board at `port`, giving up on the rest once deadline_seconds have passed
// on the time-of-day clock. Takes a byte only when sure that it is this
// frame's: the bytes read after a hold-up (the program did not run for a
// while) count only if the board then pauses, as it would not had it moved
// on to a later frame; otherwise the frame keeps the channels read before
// the hold-up, and one held up before its first byte starts anew after it.
// A board known to offer its frames back to back loses nothing meanwhile:
// its bytes after a hold-up are trusted as they come. A hold-up uses none
// of the deadline. After one, or after a frame that ended at its deadline
// half read, what the board still offers is dropped until the next byte
// is a frame's first. Between two polls that find no byte the reader lets
// the processor go (delay_us), unless reader->busy_poll. Decodes the sign-and-magnitude
// words into pointer[0 .. channel_count-1]; a channel that did not get
// both its bytes is NO_READING. channel_count is 1 to CHANNEL_SLOTS. Says
// in *end, when given, how the frame ended. `reader`, when given, is what
// the calls before this one found out, and is brought up to date; without
// it each call is read as a run's first: what is on offer counts only once
// the board is seen to pause after it. channel_count out of range reads
// nothing. Returns pointer.
std::int16_t* chanscan(std::int16_t* pointer, std::int16_t port, int channel_count,
                       int deadline_seconds, frame_end* end = nullptr,
                       frame_reader* reader = nullptr);

// Sign and magnitude (bit 15 sign, bits 14..0 magnitude) to two's complement.
std::int16_t decode_word(std::uint16_t word);
