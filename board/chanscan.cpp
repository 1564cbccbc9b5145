#include "chanscan.h"

#include "platform.h"

#include <cerrno>

// Frames carry no start marker: where a frame begins is known by time
// alone. The reader assumes this of the board:
//
//  1. A frame's bytes come close together, each less than FRAME_GAP after
//     the one before (the simulated boards: 0.5 ms, the slow one 5 ms).
//  2. A byte once offered stays offered until it is read, or until the
//     board starts its next frame, whose first byte is then offered at once
//     in place of what was left of the old one.
//  3. Either frames are apart: the board keeps each frame on offer for at
//     least FRAME_LIFE from its first byte on, and between the last byte of
//     one and the first of the next it offers nothing for longer than
//     FRAME_GAP. The simulated boards start a frame every 250 ms (the slow
//     one every 500 ms) whatever was read, and drop what nobody read.
//  4. Or frames come back to back: the next frame is offered as soon as the
//     last byte of one is read, and none is ever dropped (the fast
//     simulated board). Then no pause ever comes, but no byte is lost.
//
// So the reader keeps, from one call to the next (frame_reader), a clock
// reading before which the board's next frame cannot have begun: before
// the previous frame's last byte was read, or before a status read that
// found nothing after it. A byte is trusted to be the frame's own when the
// clock reading after its read is within FRAME_LIFE of that: the frame has
// not been replaced since, whatever the program did meanwhile. The
// program's hold-ups (clock_held_up: more than a fifth of a second without
// running, a gap that may also hide a wrap of the clock's day) end the
// trust too.
//
// The bytes read from the first one that is not trusted on are kept only if
// the board offers nothing for FRAME_GAP after the frame's last byte: had it
// moved on to a later frame while they were read, the rest of that frame
// would still come (1, 2). So a frame held up keeps all its channels when
// the board had not moved on, and otherwise only those read before the
// hold-up (its missing channels no reading); one held up before its first
// byte makes no frame of the time the program did not run, but starts anew
// after it. What the board still offers is then dropped until the reader is
// at a frame's first byte again (skip_to_frame_start), in this call, or in
// the next when a frame ends at its deadline half read.
//
// A board found to offer its frames back to back (4) needs none of that:
// it never moves on by itself, so after a hold-up its next byte is still
// the one that follows, and the reader reads on. What it knows of the board
// it forgets at the first status read that finds nothing on offer.
//
// What the reader drops, it counts (frame_reader::dropped_frames): bytes
// read and then not kept in a record, in whole frames, so that a run can
// say how many of the board's frames it did not log.
//
// The board tells of a byte only through its status register, but the
// reader need not poll it flat out while nothing can come: after a poll
// that finds no byte it lets the processor go (delay_us, woken at most
// DELAY_SLACK_US, 50 us, late), for
//
//  - 0.5 ms between a frame's bytes and while it looks for a pause
//    (WAIT_IN_FRAME_US): a byte is read within 0.55 ms of being offered,
//    and a pause longer than FRAME_GAP and one such wait (20.6 ms) is seen;
//  - up to the end of a frame's life after the start of the last frame
//    read whole in step, at most 50 ms at a time (WAIT_QUIET_US): the
//    board's next frame cannot begin before (3), so nothing is offered
//    meanwhile;
//  - 1 ms for the next frame's first byte from then on, for a frame's life
//    (WAIT_FIRST_BYTE_US; for two from the call's start where the reader
//    knows nothing of when the next frame may begin), and 5 ms after that,
//    for a board that is late or silent (WAIT_LATE_FRAME_US).
//
// So no byte is missed: a frame's first byte is read at most 5.05 ms after
// it is offered, each of the others at most 0.55 ms after it, and a frame
// of 16 bytes that came as far apart as (1) allows (under 10 ms, the least
// quiet taken for FRAME_GAP) is read whole within 5.05 + 15 * (10 + 0.55)
// = 163 ms of the clock reading its start is reckoned from, inside its
// life of 190 ms by the clock's hundredths: every byte trusted. A wait
// never runs past the frame's deadline (in its last hundredth only the
// 0.5 ms one), so the frame ends in the same hundredth as without waits;
// and none is longer than a quarter of a hold-up (0.2 s), so a wait is
// never taken for one, while a hold-up during a wait still is: it is the
// time between two clock readings that counts. What such a hold-up gives
// back to the deadline leaves the wait out, the frame's own time. With
// busy_poll the reader polls flat out, as for a board that does not keep
// to this pace (frames less than FRAME_LIFE apart, say).

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 24 * 60 * 60;
constexpr std::uint32_t HUNDREDTHS_PER_DAY = SECONDS_PER_DAY * 100;
constexpr std::int64_t MS_PER_DAY = SECONDS_PER_DAY * 1000LL;

std::uint32_t seconds_of_day(const struct time& t)
{
    return (t.ti_hour * 60u + t.ti_min) * 60u + t.ti_sec;
}

std::uint32_t hundredths_between(std::uint32_t from, std::uint32_t to)
{
    return (to + HUNDREDTHS_PER_DAY - from) % HUNDREDTHS_PER_DAY;
}

// One reading of the clock and what it tells.
struct reading {
    std::uint32_t hundredth = 0;  // of the day
    bool held_up = false;         // the program did not run since the reading before
};

reading read_clock()
{
    struct time t;
    gettime(&t);
    return {seconds_of_day(t) * 100u + t.ti_hund, clock_held_up()};
}

// A frame's deadline: deadline_seconds of the clock from the frame's start,
// but for the time the program did not run. It is reached once the
// deadline second has come or passed, so that a frame never waits for the
// clock to come round to that second again.
//
// A hold-up is given back to the frame by the clock's own measure of it,
// in milliseconds, a millisecond less than it lasted: never more than the
// program did not run, and a frame held up again and again still comes to
// its end. Give or take the clock's hundredth at the end, the frame runs
// as long as it would have without the hold-ups.
struct deadline {
    std::uint32_t start;      // hundredth of the day of the call's first reading
    std::uint32_t budget_ms;  // from there to the deadline second
    std::int64_t given_back_ms = 0;  // to hold-ups, of a day
    std::int64_t holds_seen_ms = clock_hold_ups().total_ms;

    deadline(const reading& first, int seconds)
        : start(first.hundredth),
          budget_ms(static_cast<std::uint32_t>(seconds) * 1000u - (first.hundredth % 100u) * 10u)
    {
    }

    // The time run by the reading `now`, in milliseconds of a day.
    std::int64_t ran_ms(const reading& now) const
    {
        const std::int64_t elapsed_ms = static_cast<std::int64_t>(hundredths_between(start, now.hundredth)) * 10;
        std::int64_t ran = (elapsed_ms - given_back_ms) % MS_PER_DAY;
        if (ran < 0)
            ran += MS_PER_DAY;
        return ran;
    }

    bool passed(const reading& now) const
    {
        // Just after a hold-up given back in full, the clock's hundredths
        // may put the time run a little below zero: not passed.
        const std::int64_t ran = ran_ms(now);
        return ran >= budget_ms && ran < MS_PER_DAY / 2;
    }

    // How long the program may wait after the reading `now` without
    // passing the deadline: the clock's hundredth hides up to 10 ms of it.
    std::int64_t room_us(const reading& now) const
    {
        std::int64_t ran = ran_ms(now);
        if (ran >= MS_PER_DAY / 2)
            ran = 0;  // a little below zero, as above
        return (budget_ms - ran - 10) * 1000;
    }

    // After a reading that followed a hold-up, and a wait of waited_us
    // before it: the wait is the frame's own time, like any running.
    void held_up(std::uint32_t waited_us)
    {
        const std::int64_t seen = clock_hold_ups().total_ms;
        const std::int64_t gap_ms = seen - holds_seen_ms - waited_us / 1000;
        holds_seen_ms = seen;
        if (gap_ms > 1)
            given_back_ms = (given_back_ms + gap_ms - 1) % MS_PER_DAY;
    }
};

bool status_ready(std::uint16_t status_port)
{
    return (read_port_byte(status_port) & 0x01) == 0;
}

// Lets the processor go for `us` after a poll that found no byte, whose
// clock reading before it was `last`; never past the deadline but for the
// shortest wait. Not with busy_poll, nor once a wait has failed. Returns
// the time asked (0: none).
std::uint32_t wait_after_empty_poll(frame_reader* state, std::uint32_t us, const deadline& due,
                                    const reading& last)
{
    if (state->busy_poll || state->wait_error != 0)
        return 0;
    const std::int64_t room = due.room_us(last);
    if (room < us)
        us = room > WAIT_IN_FRAME_US ? static_cast<std::uint32_t>(room) : WAIT_IN_FRAME_US;
    errno = 0;
    if (delay_us(us))
        return us;
    state->wait_error = errno != 0 ? errno : EIO;
    return 0;
}

// How long to wait for a frame's first byte after an empty poll whose clock
// reading before it was `last`. From `expect_from` on the board may begin
// its next frame; before it (with `quiet`) it cannot.
std::uint32_t first_byte_wait(bool quiet, std::uint32_t expect_from, const reading& last)
{
    const std::uint32_t ahead = hundredths_between(last.hundredth, expect_from);
    if (ahead <= FRAME_LIFE_HUNDREDTHS + 1) {  // not past it
        // The reading's hundredth hides up to 10 ms of the time already gone.
        if (!quiet || ahead < 2)
            return WAIT_FIRST_BYTE_US;
        const std::uint32_t room = (ahead - 1) * 10000 - DELAY_SLACK_US;
        return room < WAIT_QUIET_US ? room : WAIT_QUIET_US;
    }
    if (hundredths_between(expect_from, last.hundredth) < FRAME_LIFE_HUNDREDTHS)
        return WAIT_FIRST_BYTE_US;
    return WAIT_LATE_FRAME_US;
}

struct board_ports {
    std::uint16_t status;
    std::uint16_t data;
};

// How skip_to_frame_start found the next frame's first byte.
enum class skip_end {
    pause,         // the board paused between two frames
    count,         // the board has no pauses, and the count says so
    back_to_back,  // the same, and every status read of the count found a byte
    deadline,      // not found before the deadline
};

// Reads and drops what the board offers until the next byte is a frame's
// first, or the deadline; *now is the last clock reading, *frame_start one
// before the frame on offer next began, *dropped the bytes dropped. *at is
// how many bytes of the board's current frame were read, before and after.
//
// A board with pauses is there once it has offered nothing for FRAME_GAP.
// That is judged from a clock reading after the last byte was seen to a
// clock reading before a status read that found nothing: by (2), any byte
// offered in between would still have been there, whatever hold-up came
// between that reading and that status read.
//
// A board without pauses never gets there, and loses nothing (4): it is at
// a frame's first byte again when the count of bytes read says so. It is
// told from the other kind by offering more bytes in a row, within
// FRAME_LIFE, than the rest of a frame and one whole frame (3); one that
// had a byte on offer at every status read of them is one that offers its
// frames back to back (4).
skip_end skip_to_frame_start(board_ports ports, int frame_bytes, frame_reader* state, deadline* due,
                             reading* now, std::uint32_t* frame_start, int* at, int* dropped)
{
    std::uint32_t busy_at = now->hundredth;  // the board may have offered a byte until here
    std::uint32_t run_from = now->hundredth;
    int in_a_row = 0;
    bool gapless = true;  // every status read of the bytes in a row found one
    *dropped = 0;
    for (;;) {
        const reading before = *now;
        const bool ready = status_ready(ports.status) && status_ready(ports.status);
        std::uint32_t waited_us = 0;
        if (ready) {
            read_port_byte(ports.data);
            *at = (*at + 1) % frame_bytes;
            ++*dropped;
        } else {
            waited_us = wait_after_empty_poll(state, WAIT_IN_FRAME_US, *due, before);
        }
        *now = read_clock();
        *frame_start = now->hundredth;
        if (now->held_up)
            due->held_up(waited_us);
        if (due->passed(*now))
            return skip_end::deadline;
        if (now->held_up) {
            // Bytes are counted in a row only between hold-ups, whichever
            // read the hold-up followed: a clock that wrapped past midnight
            // may put the two ends of a long one within FRAME_LIFE.
            run_from = now->hundredth;
            in_a_row = 0;
            gapless = true;
        }
        if (!ready) {
            gapless = false;
            const std::uint32_t quiet = hundredths_between(busy_at, before.hundredth);
            if (quiet >= HUNDREDTHS_PER_DAY / 2) {
                busy_at = before.hundredth;  // the clock went back: judged from here on
            } else if (quiet >= FRAME_GAP_HUNDREDTHS) {
                *frame_start = before.hundredth;
                *at = 0;
                return skip_end::pause;
            }
            continue;
        }
        busy_at = now->hundredth;
        if (now->held_up)
            continue;  // that byte may have come before the hold-up
        if (hundredths_between(run_from, now->hundredth) > FRAME_LIFE_HUNDREDTHS) {
            run_from = before.hundredth;
            in_a_row = 0;
            gapless = true;
        }
        if (++in_a_row > 2 * frame_bytes && *at == 0)
            return gapless ? skip_end::back_to_back : skip_end::count;
    }
}

}  // namespace

std::int16_t decode_word(std::uint16_t word)
{
    if (word & 0x8000u)
        return static_cast<std::int16_t>(-static_cast<int>(word & 0x7FFFu));
    return static_cast<std::int16_t>(word);
}

std::int16_t* chanscan(std::int16_t* pointer, std::int16_t port, int channel_count,
                       int deadline_seconds, frame_end* end, frame_reader* reader)
{
    const board_ports ports{static_cast<std::uint16_t>(port + STATUS_OFFSET),
                            static_cast<std::uint16_t>(port + DATA_OFFSET)};
    const int byte_count = 2 * channel_count;
    frame_reader first_call;
    frame_reader& state = reader != nullptr ? *reader : first_call;
    if (channel_count < 1 || channel_count > CHANNEL_SLOTS)
        return pointer;

    // The frame's bytes as they arrive: p1[2k] low, p1[2k+1] high byte of word k.
    std::uint8_t p1[2 * CHANNEL_SLOTS] = {};
    int received = 0;  // bytes kept
    constexpr int ALL = -1;
    int trusted = ALL;  // of those, the ones trusted to be this frame's
    bool cut_by_hold_up = false;  // the trust ended by a hold-up, not by lateness
    int at = state.at % byte_count;  // bytes of the board's current frame read
    // A board that offers frames back to back loses nothing while the
    // program does not run and never moves on by itself: the bytes after a
    // hold-up are the ones that come next, and no search is needed.
    bool back_to_back = state.back_to_back;
    // Bytes received before the first hold-up that such a board let through
    // (-1: none): if the board turns out not to be one after all, only they
    // count, as after any hold-up.
    int held_at = -1;
    // Bytes read and dropped, to be counted as the board's frames dropped.
    const auto drop = [&](int bytes) {
        if (bytes > 0)
            state.dropped_frames += bytes / byte_count;
    };

    reading now = read_clock();
    deadline due(now, deadline_seconds);  // for the whole frame
    // Where the waits for the first byte are reckoned from: before it the
    // board's next frame cannot begin (quiet), from it on it may. Knowing
    // nothing of that, the reader waits 1 ms for two frame lives.
    const bool quiet = state.quiet_known;
    const std::uint32_t expect_from =
        quiet ? state.quiet_until : (now.hundredth + FRAME_LIFE_HUNDREDTHS + 1) % HUNDREDTHS_PER_DAY;
    // The frame on offer began here or later.
    std::uint32_t frame_start = state.next_known ? state.next_after : now.hundredth;
    std::uint32_t last_byte_checked = frame_start;  // the reading before the last byte kept
    frame_end how = frame_end::complete;
    skip_end found = skip_end::pause;
    // At a frame's boundary: a status read that finds nothing on offer then
    // means that the next frame has not begun. Not so where the reader does
    // not know where the board is: it may be between two bytes of a frame.
    bool in_step = state.next_known;
    // A frame that keeps only the bytes read before its trust ended was cut
    // short by the program's lateness: the board went on to a later frame
    // meanwhile. One that simply ran to its deadline was not, unless a
    // hold-up ended the trust: a board that sends a frame's first bytes and
    // then nothing makes a deadline frame.
    const auto cut = [&] { return trusted > 0 ? frame_end::held_up : frame_end::deadline; };
    if (!state.next_known || (now.held_up && !back_to_back)) {
        // A run's first frame, or one after a hold-up since the last call:
        // what is on offer may be of any age.
        trusted = 0;
    } else if (at != 0) {
        // The last frame ended at its deadline half read: its rest first.
        const int rest = byte_count - at;
        int dropped = 0;
        found = skip_to_frame_start(ports, byte_count, &state, &due, &now, &frame_start, &at, &dropped);
        drop(dropped - rest);  // more than its rest: the board had moved on
        back_to_back = found == skip_end::back_to_back;
        if (now.held_up && !back_to_back)
            trusted = 0;  // the frame found may have begun in that hold-up, of any length
    } else if (now.held_up) {
        held_at = 0;
    }
    while (found != skip_end::deadline) {
        if (received == byte_count && trusted == ALL)
            break;
        if (received == byte_count) {
            int dropped = 0;
            found = skip_to_frame_start(ports, byte_count, &state, &due, &now, &frame_start, &at, &dropped);
            back_to_back = found == skip_end::back_to_back;
            if (found == skip_end::pause && dropped == 0)
                break;  // the board had not moved on: every byte is this frame's
            drop(received - trusted + dropped);
            received = trusted;
            if (trusted > 0 || found == skip_end::deadline) {
                how = cut();
                break;
            }
            received = 0;  // it had not begun: the next frame is read from its start
            trusted = now.held_up && !back_to_back ? 0 : ALL;
            in_step = true;
            continue;
        }
        if (due.passed(now)) {
            how = cut_by_hold_up ? cut() : frame_end::deadline;
            if (trusted != ALL) {
                drop(received - trusted);
                received = trusted;
            }
            break;
        }
        const reading before = now;
        // Two clear status reads in a row: the byte is really there.
        const bool ready = status_ready(ports.status) && status_ready(ports.status);
        std::uint8_t byte = 0;
        std::uint32_t waited_us = 0;
        if (ready) {
            byte = read_port_byte(ports.data);
            at = (at + 1) % byte_count;
        } else {
            if (back_to_back) {
                // Such a board always has a byte on offer: it is not one, and
                // what came after a hold-up meanwhile is in doubt.
                back_to_back = false;
                if (trusted == ALL && held_at >= 0) {
                    trusted = held_at;
                    cut_by_hold_up = true;
                }
            }
            waited_us = wait_after_empty_poll(
                &state, received == 0 ? first_byte_wait(quiet, expect_from, before) : WAIT_IN_FRAME_US, due,
                before);
        }
        now = read_clock();
        if (now.held_up)
            due.held_up(waited_us);
        // Judged at every reading, not only after a byte: a clock set back
        // between two readings must not hide one past the frame's life.
        const bool late = hundredths_between(frame_start, now.hundredth) > FRAME_LIFE_HUNDREDTHS;
        if (now.held_up && back_to_back && held_at < 0)
            held_at = received;
        if (trusted == ALL && !back_to_back && (now.held_up || late)) {
            trusted = received;  // from here on, only if the board is found not to have moved on
            cut_by_hold_up = now.held_up;
        }
        if (ready) {
            p1[received++] = byte;
            last_byte_checked = before.hundredth;
        } else if (received == 0 && in_step && !now.held_up) {
            // Nothing on offer after a clock reading: the frame starts later.
            trusted = ALL;
            frame_start = before.hundredth;
        }
    }
    if (found == skip_end::deadline)
        how = cut();
    if (end != nullptr)
        *end = how;

    // What the next call may count on: its frame began after the last byte
    // of this one was read, or after the pause the reader found; or, after
    // a frame ended at its deadline half read, it is that frame's rest. After
    // a search for a frame's start that ran out, where the board is is not
    // known.
    state.next_known = found != skip_end::deadline;
    state.at = at;
    state.next_after = how == frame_end::complete && trusted == ALL ? last_byte_checked : frame_start;
    state.back_to_back = back_to_back && state.next_known;
    // A frame read whole and in step began after frame_start: the board's
    // next one begins a frame's life after that, at the earliest.
    state.quiet_known = how == frame_end::complete && trusted == ALL && state.next_known;
    state.quiet_until = (frame_start + FRAME_LIFE_HUNDREDTHS + 1) % HUNDREDTHS_PER_DAY;

    for (int k = 0; k < channel_count; ++k) {
        // A channel with only its low byte is no reading, not a plausible value.
        if (2 * k + 1 < received)
            pointer[k] = decode_word(static_cast<std::uint16_t>(p1[2 * k] | p1[2 * k + 1] << 8));
        else
            pointer[k] = NO_READING;
    }
    return pointer;
}
