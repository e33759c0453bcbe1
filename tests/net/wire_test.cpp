// The frames between an agent and its callers, byte for byte: each frame is encoded to the same
// golden bytes and decoded from them back to what was encoded, in the 32-bit build as in the
// 64-bit one, so a node of one width reads what a node of the other writes.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "net/wire.h"
#include "runtime/host_protocol.h"
#include "zuka/gate.h"

namespace zuka::net {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex digits, blanks between the fields for the reader.
Bytes hex(const std::string& text) {
    // Blanks are dropped first, so the grouping of a golden text has no effect on its bytes: "0a00
    // 0000" and "0a000000" both give 0a 00 00 00.
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Two digits make one byte. A digit left over at the end is not converted, and the check below
    // reports it together with the text it came from.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(digits.size() % 2, 0u) << text;
    return out;
}

// The left side is taken by value and grown, so neither operand changes and a frame can be put
// together as a chain of sums.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// A text field of `size` bytes: the text, NUL-padded.
Bytes text(const char* t, size_t size) {
    // The resize pads a short text with zeros, but would cut one longer than the field and leave
    // it without a NUL. A text given here must therefore be shorter than its field.
    Bytes out(t, t + strlen(t));
    out.resize(size, 0);
    return out;
}

// Takes the value's bytes as they lie in memory, so a golden comparison also pins the record's
// layout: field order, widths and gaps. T must be trivially copyable, and the little-endian golden
// bytes match only on a little-endian machine.
template <class T>
Bytes bytes_of(const T& v) {
    Bytes out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

// Compares each byte, unused fields and padding included. Records under test therefore start from
// {} and set their fields one by one or in an initialiser list, as a stray value in an unused
// field counts as a difference.
template <class T>
bool same(const T& a, const T& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// The eight bytes of each number differ, so a wrong byte order or two swapped halves show in the
// golden bytes: kClient goes out as 8877665544332211, kSession as 0807060504030201.
constexpr uint64_t kClient = 0x1122334455667788ull;
constexpr uint64_t kSession = 0x0102030405060708ull;

// The two counts at the end stay 0 here. The frame must still carry the real ones, which
// encode_request gets as arguments; decodes_from puts the same counts into the header it expects.
RequestHeader header(Op op, uint64_t session, uint32_t request, uint32_t port, uint32_t service,
                     uint32_t transfer) {
    return {kRequestMagic,
            static_cast<uint32_t>(op),
            kClient,
            session,
            request,
            port,
            service,
            transfer,
            0,
            0};
}

// A request: encoded from its parts, and decoded back to them.
struct Request {
    RequestHeader h;
    std::vector<uint32_t> inner;
    Bytes data;

    // The counts come from the vectors themselves, so they can't disagree with the contents. For
    // an empty vector the pointer may be null, and its count is then 0.
    Bytes encode() const {
        return encode_request(h, inner.data(), static_cast<uint32_t>(inner.size()), data.data(),
                              static_cast<uint32_t>(data.size()));
    }
    bool decodes_from(const Bytes& frame) const {
        RequestHeader got{};
        // The array holds the largest number of inner words a frame may have, as the count is
        // known only after decoding.
        uint32_t words[kMaxInnerWords];
        const uint8_t* bytes = nullptr;
        if (!decode_request(frame.data(), frame.size(), &got, words, &bytes)) return false;
        RequestHeader want = h;
        want.inner_words = static_cast<uint32_t>(inner.size());
        want.data_bytes = static_cast<uint32_t>(data.size());
        // The header is compared first, and && stops at a difference. The counts used to read the
        // words and the data are thus already known to be the expected ones.
        return same(got, want) && std::vector<uint32_t>(words, words + got.inner_words) == inner &&
               Bytes(bytes, bytes + got.data_bytes) == data;
    }
};

// A reply with what it carries: `check` reads the carried records back.
struct Reply {
    uint32_t request;
    int64_t result;
    Bytes data;
    // Accepts anything by default, which suits replies whose data is plain bytes. The cases that
    // carry records replace it after the reply is built.
    std::function<bool(const uint8_t*, size_t)> check = [](const uint8_t*, size_t) { return true; };

    // Replies in these tests all belong to kSession; only the request number, the result and the
    // data vary.
    Bytes encode() const {
        return encode_reply(request, kSession, result, data.data(),
                            static_cast<uint32_t>(data.size()));
    }
    bool decodes_from(const Bytes& frame) const {
        ReplyHeader got{};
        const uint8_t* bytes = nullptr;
        if (!decode_reply(frame.data(), frame.size(), &got, &bytes)) return false;
        const ReplyHeader want{
            kReplyMagic, request, kSession, result, static_cast<uint32_t>(data.size()), 0};
        // Runs from the general to the particular: header, then raw data, then the record check,
        // which is called only with bytes that already match.
        return same(got, want) && Bytes(bytes, bytes + got.data_bytes) == data &&
               check(bytes, got.data_bytes);
    }
};

// Encoding and decoding are judged apart. Decoding starts from the golden bytes, not from the
// encoder's output, so the same mistake on both sides can't cancel itself out.
struct Case {
    const char* what;
    Bytes encoded;
    Bytes golden;
    bool decoded;  // the golden bytes decode to what was encoded
};

Case request_case(const char* what, const Request& r, const std::string& golden) {
    const Bytes g = hex(golden);
    return {what, r.encode(), g, r.decodes_from(g)};
}

// Takes bytes where request_case takes hex text, because the longer replies are joined from hex,
// zero runs and padded texts.
Case reply_case(const char* what, const Reply& r, const Bytes& golden) {
    return {what, r.encode(), golden, r.decodes_from(golden)};
}

// The answer to List: a task and a mailbox.
ObjectRecord task_record() {
    ObjectRecord r{};
    r.handle = 0x00012345;
    r.name = 0x0007A2B3;
    r.kind = static_cast<uint32_t>(ObjectKind::Task);
    r.owner_pid = 4242;
    r.flags = kOwnerAlive | kHard;
    r.priority = 90;
    // A negative value checks sign and width together: -1 must fill all eight bytes with ff.
    r.last_write_age = -1;
    strcpy(r.state, "waiting");
    r.busy_pid = 4243;
    return r;
}
ObjectRecord mailbox_record() {
    ObjectRecord r{};
    r.handle = 0x00012346;
    r.name = 0x0007A2B4;
    r.kind = static_cast<uint32_t>(ObjectKind::Mbx);
    r.owner_pid = 4242;
    r.flags = kOwnerAlive;
    r.capacity = 16;
    r.held = 16;
    r.users = 2;
    // 258 is 0x0102, so its two low bytes differ and go out as 02 01; a value below 256 would not
    // show their order.
    r.sent = 258;
    r.refused = 3;
    r.busy = 1;
    r.overwritten = 16;
    r.last_write_age = 5000000;
    r.last_writer = 4243;
    return r;
}

zuka::kernel::TimingSnapshot snapshot() {
    // The scalar values below all differ from one another, so two fields swapped in the record or
    // in a conversion can't go unnoticed. The negative late_min shows that the sign is kept: -500
    // goes out as 0cfeffffffffffff.
    zuka::kernel::TimingSnapshot t{};
    t.period = 100000000;
    t.steps = 1000;
    t.late_last = 2000;
    t.late_min = -500;
    t.late_max = 90000;
    t.late_sum = 3000000;
    t.exec_count = 999;
    t.exec_last = 4000;
    t.exec_max = 8000;
    t.exec_sum = 4000000;
    t.overruns = 2;
    t.skipped = 1;
    t.worst_step = 77;
    t.worst_at = 0x0102030405060708;
    t.overrun_step = 500;
    t.overrun_at = 0x1112131415161718;
    // Only the first and the last bin are filled. With the zero run between them in the golden
    // bytes, this pins both the place and the length of the histogram.
    t.hist[0] = 5;
    t.hist[kTimingBins - 1] = 9;
    return t;
}

std::vector<Case> cases() {
    std::vector<Case> c;
    // Request headers: magic "ZNR2", op, client, session, request, port, service, transfer, inner
    // words, data bytes; then the inner words and the data.
    c.push_back(request_case(
        "heartbeat", {header(Op::Heartbeat, 0, 7, 0, 0, 0), {}, {}},
        "5a4e5232 01000000 8877665544332211 0000000000000000 07000000 00000000 00000000 00000000 "
        "00000000 00000000"));
    // The session is still 0, as in the heartbeat; the requests from the port release on carry
    // kSession and a port. The service place holds a value here too and goes out as efcdab00.
    c.push_back(request_case(
        "port request", {header(Op::PortRequest, 0, 8, 0, 0x00ABCDEF, 0), {}, {}},
        "5a4e5232 02000000 8877665544332211 0000000000000000 08000000 00000000 efcdab00 00000000 "
        "00000000 00000000"));
    c.push_back(request_case(
        "port release", {header(Op::PortRelease, kSession, 9, 0x201, 0, 0), {}, {}},
        "5a4e5232 03000000 8877665544332211 0807060504030201 09000000 01020000 00000000 00000000 "
        "00000000 00000000"));
    // An rpc: task, message, the reply word's place (not sent) and its 4 bytes.
    c.push_back(request_case(
        "rpc call",
        {header(Op::Call, kSession, 10, 0x201, ZS_RPC, transfer_word({0, 0, 3, 4})),
         {0x00123456, 'c', 0, kRpcReplyBytes},
         {}},
        "5a4e5232 04000000 8877665544332211 0807060504030201 0a000000 01020000 c8000000 00001801 "
        "04000000 00000000 56341200 63000000 00000000 04000000"));
    // An overwrite-send with its two doubles, the transfer word the block library gives (0xD0).
    c.push_back(request_case(
        "overwrite-send call",
        {header(Op::Call, kSession, 11, 0x201, ZS_MBX_OVRWR_SEND, 0xD0),
         {0x00012345, 0, 16},
         hex("000000000000f83f 00000000000002c0")},
        "5a4e5232 04000000 8877665544332211 0807060504030201 0b000000 01020000 5a000000 d0000000 "
        "03000000 10000000 45230100 00000000 10000000 000000000000f83f 00000000000002c0"));
    // A host-protocol change batch over rpcx: two change records (index, unused, value).
    c.push_back(request_case(
        "rpcx call with change records",
        {header(Op::Call, kSession, 12, 0x201, ZS_RPCX, transfer_word({2, 4, 3, 5})),
         {0x00012345, 0, 0, 32, 4},
         bytes_of(RtChangeRecord{5, 0, 3.0}) + bytes_of(RtChangeRecord{16, 0, 0.0})},
        "5a4e5232 04000000 8877665544332211 0807060504030201 0c000000 01020000 c9000000 10015801 "
        "05000000 20000000 45230100 00000000 00000000 20000000 04000000 "
        "05000000 00000000 0000000000000840 10000000 00000000 0000000000000000"));
    // With neither inner words nor data the frame is the bare header of 48 bytes.
    c.push_back(request_case(
        "list", {header(Op::List, kSession, 13, 0x201, 0, 0), {}, {}},
        "5a4e5232 05000000 8877665544332211 0807060504030201 0d000000 01020000 00000000 00000000 "
        "00000000 00000000"));
    // Three inner words and no data make 48 + 12 = 60 bytes. The last word, 1200, is 0x4B0 and
    // goes out as b0040000.
    c.push_back(request_case(
        "drain", {header(Op::Drain, kSession, 14, 0x201, 0, 0), {0x00012345, 12, 1200}, {}},
        "5a4e5232 06000000 8877665544332211 0807060504030201 0e000000 01020000 00000000 00000000 "
        "03000000 00000000 45230100 0c000000 b0040000"));
    // The second inner word is the flag word; kTimingReset goes out as 01000000.
    c.push_back(request_case(
        "timing", {header(Op::Timing, kSession, 15, 0x201, 0, 0), {0x00C0FFEE, kTimingReset}, {}},
        "5a4e5232 07000000 8877665544332211 0807060504030201 0f000000 01020000 00000000 00000000 "
        "02000000 00000000 eeffc000 01000000"));
    c.push_back(request_case(
        "peek", {header(Op::Peek, kSession, 16, 0x201, 0, 0), {0x00012345, 16}, {}},
        "5a4e5232 08000000 8877665544332211 0807060504030201 10000000 01020000 00000000 00000000 "
        "02000000 00000000 45230100 10000000"));

    // Reply headers: magic "ZNA2", request, session, result, data bytes, unused; then the data.
    // The rpc's reply word: (running << 16) | 17 as 4 bytes.
    c.push_back(reply_case("rpc reply", {10, 0x12345, hex("11000100")},
                           hex("5a4e4132 0a000000 0807060504030201 4523010000000000 04000000 "
                               "00000000 11000100")));
    // The result is a signed 64-bit number, so -22 goes out as eaffffffffffffff. Without data the
    // frame ends after its 32 header bytes.
    c.push_back(reply_case("refusal", {11, -22, {}},
                           hex("5a4e4132 0b000000 0807060504030201 eaffffffffffffff 00000000 "
                               "00000000")));
    {
        // The header's count of 2 must agree with the two records that follow. The data is 16 + 2
        // * 112 = 240 bytes, the f0000000 of the golden header.
        const ListHeader head{2, 0, 100000};
        const ObjectRecord task = task_record(), mbx = mailbox_record();
        Reply r{13, 2, bytes_of(head) + bytes_of(task) + bytes_of(mbx)};
        r.check = [=](const uint8_t* d, size_t n) {
            ListHeader h{};
            ObjectRecord a{}, b{};
            // The exact size is checked before the copies, which would otherwise read past the end
            // of a shorter answer. The records are copied out because their place in the frame
            // need not be aligned for their types.
            if (n != sizeof h + 2 * sizeof a) return false;
            memcpy(&h, d, sizeof h);
            memcpy(&a, d + sizeof h, sizeof a);
            memcpy(&b, d + sizeof h + sizeof a, sizeof b);
            return same(h, head) && same(a, task) && same(b, mbx);
        };
        // handle, name, kind, owner, flags, priority, count, capacity, held, users; sent,
        // refused, busy, overwritten; last write age; last writer; state; busy pid; unused.
        const Bytes golden =
            hex("5a4e4132 0d000000 0807060504030201 0200000000000000 f0000000 00000000") +
            hex("02000000 00000000 a086010000000000") +
            hex("45230100 b3a20700 01000000 92100000 03000000 5a000000 00000000 00000000 "
                "00000000 00000000") +
            zeros(32) + hex("ffffffffffffffff 00000000") + text("waiting", 20) +
            hex("93100000 00000000") +
            hex("46230100 b4a20700 03000000 92100000 01000000 00000000 00000000 10000000 "
                "10000000 02000000 0201000000000000 0300000000000000 0100000000000000 "
                "1000000000000000 404b4c0000000000 93100000") +
            zeros(20) + hex("00000000 00000000");
        c.push_back(reply_case("list answer", r, golden));
    }
    {
        // One task and one program follow this header. The data is 32 + 1808 + 48 = 1888 bytes,
        // the 60070000 of the golden header.
        const TimingHeader head{1, 1, 0, kTimingBins, 100, 0x00000123456789AB};
        // The snapshot has no identity of its own, so handle, name and owner are filled in after
        // the conversion.
        TimingRecord task = timing_record(snapshot());
        task.handle = 0x00012345;
        task.name = 0x0007A2B3;
        task.owner_pid = 4242;
        ProgramRecord program{4242, kProgramKnown, 12345, 0x1000, {}};
        strcpy(program.name, "rotor_drift");
        Reply r{16, 1, bytes_of(head) + bytes_of(task) + bytes_of(program)};
        r.check = [=](const uint8_t* d, size_t n) {
            TimingHeader h{};
            TimingRecord t{};
            ProgramRecord p{};
            if (n != sizeof h + sizeof t + sizeof p) return false;
            memcpy(&h, d, sizeof h);
            memcpy(&t, d + sizeof h, sizeof t);
            memcpy(&p, d + sizeof h + sizeof t, sizeof p);
            // Comparing the record alone would test only timing_record. Turning it back into a
            // snapshot also tests timing_snapshot, so a field lost in either direction shows.
            const zuka::kernel::TimingSnapshot back = timing_snapshot(t), want = snapshot();
            return same(h, head) && same(t, task) && same(p, program) && same(back, want);
        };
        // tasks, programs, truncated, bins, clock ticks, uptime; handle, name, flags, owner,
        // period, steps, lateness last, min, max, sum, exec count, last, max, sum, overruns,
        // skipped, worst step and when, last overrun's step and when, the bins; then the program:
        // pid, flags, CPU ticks, start, name.
        const Bytes golden =
            hex("5a4e4132 10000000 0807060504030201 0100000000000000 60070000 00000000") +
            hex("01000000 01000000 00000000 d0000000 6400000000000000 ab89674523010000") +
            hex("45230100 b3a20700 00000000 92100000 00e1f50500000000 e803000000000000 "
                "d007000000000000 0cfeffffffffffff 905f010000000000 c0c62d0000000000 "
                "e703000000000000 a00f000000000000 401f000000000000 00093d0000000000 "
                "0200000000000000 0100000000000000 4d00000000000000 0807060504030201 "
                "f401000000000000 1817161514131211") +
            hex("0500000000000000") + zeros(8 * (kTimingBins - 2)) + hex("0900000000000000") +
            hex("92100000 01000000 3930000000000000 0010000000000000") + text("rotor_drift", 24);
        c.push_back(reply_case("timing answer", r, golden));
    }
    {
        // A host-protocol parameter record, as an rpcx reply carries it.
        RtParamRecord rec{};
        strcpy(rec.model, "rotor_drift");
        strcpy(rec.block, "GAINBLK#G.FDBK");
        strcpy(rec.element, "Value[0]");
        rec.rows = 1;
        rec.cols = 1;
        // 2.5 is the double 0x4004000000000000, which goes out as 0000000000000440.
        rec.value[0] = 2.5;
        Reply r{17, 0x12345, bytes_of(rec)};
        r.check = [=](const uint8_t* d, size_t n) {
            RtParamRecord back{};
            if (n != sizeof back) return false;
            memcpy(&back, d, sizeof back);
            return same(back, rec);
        };
        const Bytes golden =
            hex("5a4e4132 11000000 0807060504030201 4523010000000000 00040000 00000000") +
            text("rotor_drift", 256) + text("GAINBLK#G.FDBK", 256) + text("Value[0]", 256) +
            hex("01000000 01000000 00000000 00000000 0000000000000440") + zeros(29 * 8);
        c.push_back(reply_case("parameter record", r, golden));
    }
    return c;
}

TEST(Wire, EveryFrameEncodesToItsGoldenBytesAndDecodesFromThem) {
    // The checks don't stop the loop, so one run reports each frame that differs, under its name.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.encoded, c.golden);
        EXPECT_TRUE(c.decoded);
    }
}

TEST(Wire, TransferWordsAreThoseOfTheBlockLibrary) {
    // Each half of the word holds a pair of positions, the buffer shifted by 3 and the length by
    // 6: 2 << 3 is 0x10, 3 << 6 is 0xC0, together 0xD0. The pair for data back to the caller sits
    // 16 bits higher.
    EXPECT_EQ(transfer_word({2, 3, 0, 0}), 0xD0u);
    EXPECT_EQ(transfer_word({0, 0, 2, 3}), 0x00D00000u);
    Transfer t{};
    // Positions count from 1, so with three inner words position 3 is the last one and is
    // accepted. With two words the same transfer word must be refused.
    EXPECT_TRUE(decode_transfer(0x00D00000u, 3, &t));
    EXPECT_EQ(t.to_caller_buf, 2u);
    EXPECT_EQ(t.to_caller_len, 3u);
    EXPECT_FALSE(decode_transfer(0x00D00000u, 2, &t));  // names a word past the block
    EXPECT_FALSE(decode_transfer(0xD1u, 3, &t));        // a bit outside the fields
}

TEST(Wire, FramesThatAreNotWhatTheyClaimAreRefused) {
    const Request call{header(Op::Call, kSession, 11, 0x201, ZS_MBX_OVRWR_SEND, 0xD0),
                       {0x00012345, 0, 16},
                       Bytes(16, 0xAB)};
    // The frame has 48 header bytes, 12 of inner words and 16 of data, 76 in all. The bad frames
    // are made from it, each with one thing wrong.
    const Bytes good = call.encode();
    // Overwrites four bytes of a copy and leaves the length alone, so a changed count no longer
    // fits the frame: 4 inner words would need 80 bytes and 17 data bytes would need 77, but there
    // are 76.
    const auto with = [&](size_t at, uint32_t value) {
        Bytes f = good;
        memcpy(f.data() + at, &value, sizeof value);
        return f;
    };
    const struct {
        const char* what;
        Bytes frame;
    } bad[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 47)},
        {"a byte short", Bytes(good.begin(), good.end() - 1)},
        {"a byte over", good + Bytes{0}},
        {"another magic", with(0, 0x31524E5Au)},
        {"more inner words than it holds", with(offsetof(RequestHeader, inner_words), 4)},
        {"more inner words than allowed", with(offsetof(RequestHeader, inner_words), 9)},
        {"more data than it holds", with(offsetof(RequestHeader, data_bytes), 17)},
        {"more data than allowed", with(offsetof(RequestHeader, data_bytes), kMaxTransfer + 1)},
    };
    RequestHeader h{};
    uint32_t inner[kMaxInnerWords];
    const uint8_t* data = nullptr;
    // The unchanged frame must decode first; otherwise the refusals below could come from some
    // other fault in it and would prove nothing.
    ASSERT_TRUE(decode_request(good.data(), good.size(), &h, inner, &data));
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(decode_request(b.frame.data(), b.frame.size(), &h, inner, &data));
    }

    // The reply is 32 header bytes and 8 of data. One byte less breaks the claimed data size, and
    // 31 bytes can't even hold the header.
    const Bytes reply = Reply{3, 0, Bytes(8, 1)}.encode();
    ReplyHeader r{};
    ASSERT_TRUE(decode_reply(reply.data(), reply.size(), &r, &data));
    EXPECT_FALSE(decode_reply(reply.data(), reply.size() - 1, &r, &data));
    EXPECT_FALSE(decode_reply(reply.data(), 31, &r, &data));
    Bytes other = reply;
    // Byte 3 is the last character of the magic, so everything but the version digit still matches
    // and the refusal must come from that digit alone.
    other[3] = '1';  // "ZNA1"
    EXPECT_FALSE(decode_reply(other.data(), other.size(), &r, &data));
}

}  // namespace
}  // namespace zuka::net
