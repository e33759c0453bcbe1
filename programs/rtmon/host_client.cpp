#include "programs/rtmon/host_client.h"

#include <string.h>

namespace rtmon {

namespace {

// Why a call to the target failed, in the user's terms.
const char* failure_text(long code) {
    switch (code) {
        case ZUKA_ETIMEDOUT:
            return "it did not answer in time";
        case ZUKA_EDEAD:
            return "it ended";
        case ZUKA_EBADH:
            return "it is gone";
        case ZUKA_ECANCELED:
            return "it gave up the request before its message came";
        case ZUKA_ENOSPC:
            return "the kernel's message memory is full; end programs or free mailboxes";
        case ZUKA_ENOTASK:
            return "rtmon is not a task of the kernel";
        case ZUKA_EIO:
            return "the domain cannot be reached";
        case ZUKA_ELIMIT:  // through a node's agent
            return zuka_error_text(code);
        default:
            return "the kernel refused the call";
    }
}

std::string text_field(const char* field) {
    return std::string(field, strnlen(field, RT_HOST_TEXT));
}

}  // namespace

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Scope:
            return "scope";
        case Kind::Log:
            return "log";
        case Kind::Led:
            return "led";
        default:
            return "meter";
    }
}

bool HostClient::fail(long code) {
    error_ = std::string("the '") + what_ + "' request failed" + (opened_ ? " half-way" : "") +
             ": " +
             (node_.node_failure(code).empty() ? failure_text(code) : node_.node_failure(code));
    return false;
}

bool HostClient::request(char what, long* reply) {
    what_ = what;
    opened_ = false;
    long r = node_.rpc(target_, what, reply, timeout_);
    if (r <= 0) return fail(r);
    opened_ = true;
    return true;
}

bool HostClient::exchange(const void* out, int out_size, void* in, int in_size) {
    long r = node_.rpcx(target_, out, in, out_size, in_size, timeout_);
    return r > 0 ? true : fail(r);
}

bool HostClient::element_records(int count, std::vector<Element>& out) {
    RtParamRecord rec;
    const char next = 0;
    for (int k = 0; k < count; ++k) {
        if (!exchange(&next, 1, &rec, sizeof rec)) return false;
        out.push_back({text_field(rec.block), text_field(rec.element), rec.value[0]});
    }
    return true;
}

// Asks for entries 0, 1, ... until the first free one (entries are taken in index order), then
// closes the phase with -1.
bool HostClient::instrument_phase(Kind kind, float* tsamp, std::vector<Instrument>& out) {
    for (int32_t i = 0; i < RT_HOST_INSTRUMENTS; ++i) {
        Instrument inst{kind, i, "", 0, 0, 0};
        char name[RT_HOST_TEXT];
        if (kind != Kind::Meter && !exchange(&i, 4, &inst.size, 4)) return false;
        if (kind == Kind::Log && !exchange(&i, 4, &inst.size2, 4)) return false;
        if (!exchange(&i, 4, name, sizeof name)) return false;
        if (!exchange(&i, 4, &inst.tsamp, 4)) return false;
        *tsamp = inst.tsamp;
        inst.name = text_field(name);
        const bool taken = kind == Kind::Meter ? !inst.name.empty() : inst.size != 0;
        if (!taken) break;
        out.push_back(inst);
    }
    const int32_t close = -1;
    int32_t echo = 0;
    return exchange(&close, 4, &echo, 4);
}

bool HostClient::connect(TargetInfo& info) {
    long word = 0;
    if (!request('c', &word)) return false;
    info.running = ((word >> 16) & 1) != 0;
    const int count = static_cast<int>(word & 0xFFFF);
    RtParamRecord header;
    const char next = 0;
    if (!exchange(&next, 1, &header, sizeof header)) return false;
    info.model = text_field(header.model);
    info.elements.clear();
    if (!element_records(count, info.elements)) return false;
    info.instruments.clear();
    float tsamp = 0;
    for (Kind kind : {Kind::Scope, Kind::Log, Kind::Led, Kind::Meter}) {
        if (!instrument_phase(kind, &tsamp, info.instruments)) return false;
    }
    return true;
}

bool HostClient::values(int count, std::vector<Element>& out) {
    long running = 0;
    if (!request('g', &running)) return false;
    out.clear();
    return element_records(count, out);
}

bool HostClient::change(int32_t index, double value) {
    long running = 0;
    int32_t ack = 0;
    const int32_t go = 0;
    return request('p', &running) && exchange(&index, 4, &ack, 4) && exchange(&value, 8, &ack, 4) &&
           exchange(&go, 4, &ack, 4);
}

bool HostClient::change_batch(const std::vector<RtChangeRecord>& changes) {
    long running = 0;
    int32_t ack = 0;
    const int32_t n = static_cast<int32_t>(changes.size());
    if (!request('d', &running) || !exchange(&n, 4, &ack, 4) ||
        !exchange(changes.data(), n * static_cast<int>(sizeof(RtChangeRecord)), &ack, 4)) {
        return false;
    }
    if (ack == RT_HOST_BATCH_APPLIED) return true;
    error_ = "the target refused the batch of " + std::to_string(n) + " changes";
    return false;
}

}  // namespace rtmon
