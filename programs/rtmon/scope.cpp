#include "programs/rtmon/scope.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "kernel/inspect.h"

namespace rtmon {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void interrupt(int) {
    g_interrupted = 1;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The number after the prefix in a mailbox name, or -1 when the name is not PREFIX<digits>.
int number_after(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    int n = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// gnuplot reads file names inside single quotes, where only a quote needs doubling.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c;
        if (c == '\'') q += '\'';
    }
    return q + "'";
}

bool draw(const std::string& csv, const CaptureOptions& opt, std::string& why) {
    // gnuplot's messages reach the terminal, its standard output never: a picture it could not
    // put in its file would come out there, as binary.
    FILE* gp = popen("gnuplot 2>&1 >/dev/null", "w");
    if (gp == nullptr) {
        why = "cannot run gnuplot: " + std::string(strerror(errno));
        return false;
    }
    fprintf(gp,
            "set terminal pngcairo size 1000,560 noenhanced font 'sans,11'\n"
            "set output %s\n"
            "set datafile separator ','\n"
            "set title %s\n"
            "set xlabel 'model time (s)'\n"
            "set ylabel 'value'\n"
            "set grid\n"
            // A flat trace on the frame would be lost in it.
            "set offsets graph 0, 0, 0.08, 0.08\n"
            "set key outside right top box\n"
            "plot for [i=2:%d] %s using 1:i with linespoints pointsize 0.5 lw 1.5 "
            "title columnheader(i)\n",
            quoted(opt.png).c_str(), quoted("scope " + opt.title).c_str(), opt.nchan + 1,
            quoted(csv).c_str());
    int status = pclose(gp);
    if (status != 0) {
        why = "gnuplot could not draw " + opt.png + " (is gnuplot installed?)";
        return false;
    }
    return true;
}

// The kernel's count of sends the mailbox refused for lack of room; -1 when it cannot be read.
long long refused_sends(Node& node, ZukaMbx mailbox) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!node.list(objects)) return -1;
    for (const auto& o : objects)
        if (o.kind == "mbx" && o.handle == mailbox) return static_cast<long long>(o.refused);
    return -1;
}

}  // namespace

bool owned_mailboxes(Node& node, ZukaTask owner_task, const std::string& prefix,
                     std::vector<Mailbox>& out, std::string& why) {
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!node.list(objects)) {
        why = "the domain cannot be listed";
        return false;
    }
    int32_t owner = 0;
    for (const auto& o : objects)
        if (o.kind == "task" && o.handle == owner_task) owner = o.owner_pid;
    if (owner == 0) {
        why = "the target's task is gone";
        return false;
    }
    out.clear();
    for (const auto& o : objects) {
        if (o.kind != "mbx" || o.owner_pid != owner) continue;
        char text[16];
        num2nam(o.name, text);
        // No prefix: every mailbox of the program.
        const int n = prefix.empty() ? 0 : number_after(text, prefix);
        if (n >= 0) out.push_back({n, text, o.handle});
    }
    std::sort(out.begin(), out.end(),
              [](const Mailbox& a, const Mailbox& b) { return a.number < b.number; });
    return true;
}

std::string owned_scope_prefix(Node& node, ZukaTask owner_task, int scopes, std::string& why) {
    std::vector<Mailbox> all;
    if (!owned_mailboxes(node, owner_task, "", all, why)) return "";
    // Every owned mailbox named ROOT<digits>, by its root.
    std::map<std::string, std::vector<int>> roots;
    for (const Mailbox& m : all) {
        const size_t digits = m.name.find_last_not_of("0123456789");
        if (digits == std::string::npos || digits + 1 == m.name.size()) continue;
        roots[m.name.substr(0, digits + 1)].push_back(atoi(m.name.c_str() + digits + 1));
    }
    // A second target on the same prefix takes the next free numbers: the count tells.
    std::vector<std::string> fit;
    for (const auto& [root, numbers] : roots)
        if (static_cast<int>(numbers.size()) == scopes) fit.push_back(root);
    if (fit.size() == 1) return fit[0];
    if (std::find(fit.begin(), fit.end(), "RTS") != fit.end()) return "RTS";
    why = fit.empty()
              ? "cannot tell the target's scope mailboxes: give their prefix (--prefix, the "
                "target's -i)"
              : "the target's program owns mailboxes of " + std::to_string(fit.size()) +
                    " prefixes that could be its scopes' (" + fit[0] + ", " + fit[1] +
                    "): give --prefix";
    return "";
}

// Why a file could not be written at path, or "" when it can: checked before a capture, so that
// a picture into a folder that does not exist is refused at once, not after the capture.
std::string cannot_write(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0)
        return access(path.c_str(), W_OK) == 0 ? ""
                                               : "cannot write " + path + ": " + strerror(errno);
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "cannot write " + path + ": no folder " + dir;
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "cannot write " + path + ": " + strerror(errno);
    return "";
}

std::string scope_prefix(Node& node, ZukaTask target, const TargetInfo& info, std::string& why) {
    int scopes = 0;
    for (const Instrument& i : info.instruments)
        scopes += i.kind == Kind::Scope ? 1 : 0;
    return owned_scope_prefix(node, target, scopes, why);
}

bool scope_mailbox(Node& node, ZukaTask target, const Instrument& scope, const std::string& prefix,
                   Mailbox& out, std::string& why) {
    std::vector<Mailbox> boxes;
    if (!owned_mailboxes(node, target, prefix, boxes, why)) return false;
    if (scope.index >= static_cast<int>(boxes.size())) {
        why = "cannot tell the mailbox of scope " + scope.name + ": its program owns " +
              std::to_string(boxes.size()) + " mailboxes with the prefix " + prefix;
        return false;
    }
    out = boxes[scope.index];
    return true;
}

void write_csv_header(FILE* to, const CaptureOptions& opt) {
    fprintf(to, "time");
    for (int k = 1; k <= opt.nchan; ++k) {
        if (static_cast<size_t>(k) <= opt.headings.size())
            fprintf(to, ",%s", opt.headings[k - 1].c_str());
        else
            fprintf(to, ",%s.%d", opt.title.c_str(), k);
    }
    fprintf(to, "\n");
}

void write_sample(FILE* to, const float* values, int nchan, const char* sep) {
    fprintf(to, "%.6f", static_cast<double>(values[0]));
    for (int k = 1; k <= nchan; ++k)
        fprintf(to, "%s%.9g", sep, static_cast<double>(values[k]));
    fputc('\n', to);
}

void drain_scope(Node& node, const CaptureOptions& opt, SampleSink& sink, CaptureResult& result) {
    std::vector<float> msg(static_cast<size_t>(opt.nchan) + 1);
    const int size = static_cast<int>(msg.size() * sizeof(float));
    // Samples come in batches (a network trip brings all the mailbox holds) and leave one by one.
    std::vector<uint8_t> batch;
    size_t next = 0;
    // What the mailbox held before the capture began is old: the capture starts now, unless the
    // user keeps it. The refusals counted from here on are the capture's own: after a drain the
    // mailbox has room, so none can fall between the drain and this reading.
    if (!opt.keep) {
        while (node.take(opt.mailbox, size, batch) > 0)
            batch.clear();
    }
    const long long refused_before = refused_sends(node, opt.mailbox);
    const double start = now_s();
    double next_check = start;
    bool have_first = false;
    float first = 0;
    // A batch taken is handed on whole, even when the duration ends within it.
    while (!sink.stopped()) {
        if (next == batch.size()) {
            if (opt.duration > 0 && now_s() - start >= opt.duration) break;
            batch.clear();
            next = 0;
            const long r = node.take(opt.mailbox, size, batch);
            if (r == ZUKA_EBUSY) continue;  // the target is writing this instant
            if (r < 0 && node.node_failure(r).empty() && r != ZUKA_EWOULDBLOCK) {
                result.target_ended = true;  // its mailbox is gone
                break;
            }
        }
        if (next == batch.size()) {
            // A killed target may leave its mailbox behind a while: its task tells. A node that
            // does not answer tells nothing, and the capture goes on.
            if (now_s() >= next_check) {
                next_check = now_s() + 0.1;
                const long task = node.get_adr(opt.target_name);
                if (task >= 0 && task != static_cast<long>(opt.target)) {
                    result.target_ended = true;
                    break;
                }
            }
            sink.idle();
            usleep(static_cast<useconds_t>(node.idle_pause_us()));
            continue;
        }
        memcpy(msg.data(), batch.data() + next, static_cast<size_t>(size));
        next += static_cast<size_t>(size);
        ++result.samples;
        // Lost: the periods between the first and the newest sample that brought none. Counted
        // from the ends, since a step released late and the next one on time are no loss.
        if (!have_first) {
            first = msg[0];
            have_first = true;
        } else if (opt.tsamp > 0) {
            const long periods = lround((msg[0] - first) / opt.tsamp);
            result.lost = std::max(0L, periods + 1 - result.samples);
        }
        sink.sample(msg.data());
    }
    // Read right after the last sample taken: a refusal needs a full mailbox, which the samples
    // left unread since then cannot make.
    const long long refused_after = refused_sends(node, opt.mailbox);
    if (refused_before >= 0 && refused_after >= refused_before) {
        result.refused_during = refused_after - refused_before;
        result.refused_total = refused_after;
    }
}

namespace {

// rtmon scope's rows: into the CSV file, or to the terminal as they come; SIGINT and SIGTERM end
// the capture.
class RowSink final : public SampleSink {
  public:
    RowSink(FILE* csv, int nchan) : csv_(csv), nchan_(nchan) {}
    void sample(const float* values) override {
        write_sample(csv_ != nullptr ? csv_ : stdout, values, nchan_, csv_ != nullptr ? "," : " ");
    }
    void idle() override {
        if (csv_ == nullptr) fflush(stdout);
    }
    bool stopped() override { return g_interrupted != 0; }

  private:
    FILE* csv_;
    int nchan_;
};

}  // namespace

bool capture(Node& node, const CaptureOptions& opt, CaptureResult& result, std::string& why) {
    if (!opt.png.empty()) {
        why = cannot_write(opt.png);
        if (!why.empty()) return false;
    }
    std::string csv_path = opt.csv;
    bool temporary = false;
    if (csv_path.empty() && !opt.png.empty()) {
        char tmpl[] = "/tmp/rtmon-scope-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) {
            why = "cannot make a temporary file";
            return false;
        }
        close(fd);
        csv_path = tmpl;
        temporary = true;
    }
    FILE* csv = nullptr;
    if (!csv_path.empty()) {
        csv = fopen(csv_path.c_str(), "w");
        if (csv == nullptr) {
            why = "cannot write " + csv_path + ": " + strerror(errno);
            return false;
        }
        write_csv_header(csv, opt);
    }
    struct sigaction sa {};
    sa.sa_handler = interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    RowSink rows(csv, opt.nchan);
    drain_scope(node, opt, rows, result);
    bool ok = true;
    if (csv != nullptr && fclose(csv) != 0) {
        why = "cannot write " + csv_path;
        ok = false;
    }
    if (ok && !opt.png.empty()) ok = draw(csv_path, opt, why);
    if (temporary) unlink(csv_path.c_str());
    return ok;
}

}  // namespace rtmon
