// The duplicate log against files written and read back by Python, and under hostile conditions.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "duplicate_log.h"
#include "invoice_keys.h"
#include "support/test_support.h"

using velnor::zelvik::DuplicateLog;
using velnor::zelvik::SimpleInvoice;

namespace {

constexpr int64_t kDay = 86400;

std::shared_ptr<SimpleInvoice> Invoice(const std::string& id, const std::string& amount, const std::string& zsr,
                                       const std::string& ean, const std::string& timestamp, bool storno = false) {
    auto invoice = std::make_shared<SimpleInvoice>();
    invoice->SetId(id);
    invoice->SetAmount(amount);
    invoice->SetZsr(zsr);
    invoice->SetEan(ean);
    invoice->SetTimestamp(timestamp);
    invoice->SetStorno(storno);
    return invoice;
}

std::string Python(const std::string& script) {
    const auto result = testsupport::RunCommand("python3 -c " + testsupport::ShellQuote(script));
    EXPECT_EQ(result.exitCode, 0) << script;
    return result.output;
}

std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DuplicateLogTest : public ::testing::Test {
protected:
    std::string File() const { return dir / "zelvik.log"; }
    std::unique_ptr<DuplicateLog> Open(int64_t now) {
        auto log = std::make_unique<DuplicateLog>(velnor::common::Path(File()));
        log->SetClock([now] { return now; });
        return log;
    }
    testsupport::TempDir dir;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
};

// A file in the original format (plain header, CR LF, no escaping), written by Python: every record
// loads, old ones are found but not written back, and the rewritten file reads back in Python.
TEST_F(DuplicateLogTest, LoadsOriginalFormatAndPrunesOnSave) {
    Python("import sys\n"
           "now=" + std::to_string(now) + "\n"
           "rows=[('R-1','100.50',now-3600,'Z123456','7601000000001','1600000000','0'),\n"
           "      ('R-1','100.50',now-1800,'Z123456','7601000000001','1600000000','1'),\n"
           "      ('R-old','9.00',now-31*86400,'Z1','7601000000002','1500000000','0'),\n"
           "      ('R-2','5',now-60,'','7601000000003','1600000001','0')]\n"
           "with open('" + File() + "','wb') as f:\n"
           "  f.write(b'zkdl-1.1\\r\\n')\n"
           "  for r in rows: f.write(('|'.join(str(x) for x in r)+'\\r\\n').encode())\n"
           "  f.write(b'garbage line\\r\\n')\n");
    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    EXPECT_EQ(log->Size(), 4u);
    EXPECT_TRUE(log->IsDuplicate(Invoice("R-1", "100.50", "Z123456", "7601000000001", "1600000000")));
    EXPECT_TRUE(log->IsDuplicate(Invoice("R-1", "100.50", "Z123456", "7601000000001", "1600000000", true)));
    EXPECT_TRUE(log->IsDuplicate(Invoice("R-old", "9.00", "Z1", "7601000000002", "1500000000")));
    // The empty zsr of the original format is kept, so the invoice is still refused after a restart.
    EXPECT_TRUE(log->IsDuplicate(Invoice("R-2", "5", "", "7601000000003", "1600000001")));
    EXPECT_FALSE(log->IsDuplicate(Invoice("R-2", "5", "Z9", "7601000000003", "1600000001")));

    log->Add(Invoice("R-3", "1", "Z3", "7601000000004", "1600000002"));
    EXPECT_TRUE(log->IsDuplicate(Invoice("R-old", "9.00", "Z1", "7601000000002", "1500000000")));
    const std::string out = Python(
        "data=open('" + File() + "','rb').read()\n"
        "lines=data.split(b'\\r\\n')\n"
        "assert lines[-1]==b'', 'file must end with CR LF'\n"
        "assert b'\\n' not in data.replace(b'\\r\\n', b'')\n"
        "print(lines[0].decode())\n"
        "for l in lines[1:-1]: f=l.decode().split('|'); print(len(f), *([f[0], f[1], f[3], f[6]] if len(f) == 7 else f))\n");
    // The line that is no record is kept as it was.
    EXPECT_EQ(out,
              "zkdl-1.1+esc\n"
              "1 garbage line\n"
              "7 R-1 100.50 Z123456 0\n"
              "7 R-1 100.50 Z123456 1\n"
              "7 R-2 5  0\n"
              "7 R-3 1 Z3 0\n");
}

// Every record survives a save and a load, whatever its fields hold, and no field can shift another.
TEST_F(DuplicateLogTest, EveryRecordSurvivesSaveAndLoad) {
    const std::string longId(5000, 'x');
    const std::vector<std::shared_ptr<SimpleInvoice>> invoices = {
        Invoice("a|b", "c", "z", "e", "t"),
        Invoice("a", "b|c", "z", "e", "t"),
        Invoice("line\r\nbreak", "1", "z", "e", "t"),
        Invoice("percent%7C", "%", "%25", "e", "t"),
        Invoice("", "", "", "", ""),
        Invoice(longId, "1", "z", "e", "t"),
        Invoice(" spaced ", " 1 ", "z", "e", "t", true),
    };
    const int64_t after2038 = int64_t{1} << 33;
    {
        auto log = Open(after2038);
        EXPECT_FALSE(log->Load());
        for (const auto& invoice : invoices) log->Add(invoice);
    }
    auto log = Open(after2038 + kDay);
    ASSERT_TRUE(log->Load());
    EXPECT_EQ(log->Size(), invoices.size());
    for (const auto& invoice : invoices) EXPECT_TRUE(log->IsDuplicate(invoice)) << invoice->GetId().substr(0, 20);
    EXPECT_FALSE(log->IsDuplicate(Invoice("a", "b", "z", "e", "t")));
    EXPECT_FALSE(log->IsDuplicate(Invoice("a|b", "c", "z", "e", "t", true)));
    EXPECT_FALSE(log->IsDuplicate(Invoice("spaced", "1", "z", "e", "t", true)));

    // Times past 2038 are kept whole: 29 days later the records are still written back.
    log->SetClock([&] { return after2038 + 29 * kDay; });
    log->Add(Invoice("n", "1", "z", "e", "t"));
    auto again = Open(after2038 + 29 * kDay);
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(again->Size(), invoices.size() + 1);
    // Python sees one record per line, seven fields each, the time in full.
    EXPECT_EQ(Python("lines=open('" + File() + "','rb').read().split(b'\\r\\n')[1:-1]\n"
                     "print(len(lines), set(len(l.split(b'|')) for l in lines), lines[0].split(b'|')[2].decode())"),
              std::to_string(invoices.size() + 1) + " {7} " + std::to_string(after2038) + "\n");
}

TEST_F(DuplicateLogTest, ThirtyDayLimitOnSave) {
    {
        auto log = Open(now - 30 * kDay);
        log->Add(Invoice("exactly30", "1", "z", "e", "t"));
        log->SetClock([&] { return now - 30 * kDay + 1; });
        log->Add(Invoice("just-younger", "1", "z", "e", "t"));
        log->SetClock([&] { return now; });
        log->Add(Invoice("new", "1", "z", "e", "t"));
        EXPECT_EQ(log->Size(), 3u);
    }
    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    EXPECT_EQ(log->Size(), 2u);
    EXPECT_FALSE(log->IsDuplicate(Invoice("exactly30", "1", "z", "e", "t")));
    EXPECT_TRUE(log->IsDuplicate(Invoice("just-younger", "1", "z", "e", "t")));
}

// The file is shorter after old records were dropped, and ends with the last record.
TEST_F(DuplicateLogTest, SaveShortensTheFile) {
    {
        auto log = Open(now - 40 * kDay);
        for (int i = 0; i < 50; ++i) log->Add(Invoice("old-" + std::to_string(i), "1", "z", "e", "t"));
    }
    const size_t before = testsupport::ReadFileBytes(File()).size();
    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    log->Add(Invoice("fresh", "1", "z", "e", "t"));
    const std::string after = testsupport::ReadFileBytes(File());
    EXPECT_LT(after.size(), before);
    EXPECT_EQ(after, "zkdl-1.1+esc\r\nfresh|1|" + std::to_string(now) + "|z|e|t|0\r\n");
}

TEST_F(DuplicateLogTest, SameIdKeptInOrder) {
    auto log = Open(now);
    log->Add(Invoice("R", "2", "z", "e", "t", false));
    log->Add(Invoice("R", "2", "z", "e", "t", true));
    log->Add(Invoice("Q", "2", "z", "e", "t", false));
    const std::string text = testsupport::ReadFileBytes(File());
    const std::string t = std::to_string(now);
    // The first record writes the file, later ones are appended in the order recorded.
    EXPECT_EQ(text, "zkdl-1.1+esc\r\nR|2|" + t + "|z|e|t|0\r\nR|2|" + t + "|z|e|t|1\r\nQ|2|" + t + "|z|e|t|0\r\n");
    // Written whole by the next process, records of one id keep their order.
    auto next = Open(now);
    ASSERT_TRUE(next->Load());
    next->Add(Invoice("P", "2", "z", "e", "t", false));
    EXPECT_EQ(testsupport::ReadFileBytes(File()), "zkdl-1.1+esc\r\nP|2|" + t + "|z|e|t|0\r\nQ|2|" + t + "|z|e|t|0\r\nR|2|" +
                                                      t + "|z|e|t|0\r\nR|2|" + t + "|z|e|t|1\r\n");
}

// Records are appended to the file this log wrote; a file changed or replaced by anyone else, or
// one whose last line was cut off, is written whole again, so no record is lost or merged.
TEST_F(DuplicateLogTest, AppendsOnlyToItsOwnWholeFile) {
    const std::string t = std::to_string(now);
    const std::string a = "A|1|" + t + "|z|e|t|0\r\n", b = "B|1|" + t + "|z|e|t|0\r\n", c = "C|1|" + t + "|z|e|t|0\r\n";
    struct Case {
        const char* label;
        std::function<void(const std::string&)> meddle;  // between the first and the second record
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const std::string&) {}, "zkdl-1.1+esc\r\n" + a + b + c},
        {"last line cut off",
         [](const std::string& file) { std::filesystem::resize_file(file, std::filesystem::file_size(file) - 3); },
         "zkdl-1.1+esc\r\n" + a + b + c},
        {"replaced by another file",
         [](const std::string& file) {
             testsupport::WriteFileBytes(file + ".new", "zkdl-1.1+esc\r\n");
             std::filesystem::rename(file + ".new", file);
         },
         "zkdl-1.1+esc\r\n" + a + b + c},
        {"removed", [](const std::string& file) { std::filesystem::remove(file); }, "zkdl-1.1+esc\r\n" + a + b + c},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        std::filesystem::remove(File());
        auto log = Open(now);
        log->Add(Invoice("A", "1", "z", "e", "t"));
        k.meddle(File());
        log->Add(Invoice("B", "1", "z", "e", "t"));
        log->Add(Invoice("C", "1", "z", "e", "t"));
        EXPECT_EQ(testsupport::ReadFileBytes(File()), k.expected);
        auto reloaded = Open(now);
        ASSERT_TRUE(reloaded->Load());
        EXPECT_EQ(reloaded->Size(), 3u);
    }
}

// Header cases: what loads, and that a foreign file is kept aside instead of being emptied.
TEST_F(DuplicateLogTest, HeaderCases) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool loads;
        bool backup;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false, false},
        {"empty", "", false, false},
        {"header only", "zkdl-1.1", true, false},
        {"header LF", "zkdl-1.1\n", true, false},
        {"longer header", "zkdl-1.1-extra\r\nA|1|5|z|e|t|0\r\n", true, false},
        {"other version", "zkdl-1.0\r\nA|1|5|z|e|t|0\r\n", false, true},
        {"foreign file", "[01.01.26 10:00:00] INFO  - 0 x.cpp(1): hello\r\n", false, true},
        {"short header", "zkdl", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir local;
        const std::string file = local / "zelvik.log";
        if (c.content) testsupport::WriteFileBytes(file, *c.content);
        DuplicateLog log{velnor::common::Path(file)};
        EXPECT_EQ(log.Load(), c.loads);
        if (c.backup) {
            ASSERT_EQ(log.GetBackupFile(), file + ".bak");
            EXPECT_EQ(testsupport::ReadFileBytes(file + ".bak"), *c.content);
            EXPECT_FALSE(testsupport::PathExists(file));
        } else {
            EXPECT_EQ(log.GetBackupFile(), "");
            EXPECT_FALSE(testsupport::PathExists(file + ".bak"));
        }
    }
}

TEST_F(DuplicateLogTest, SecondForeignFileGetsItsOwnBackup) {
    testsupport::WriteFileBytes(File(), "first");
    testsupport::WriteFileBytes(File() + ".bak", "older backup");
    DuplicateLog log{velnor::common::Path(File())};
    EXPECT_FALSE(log.Load());
    EXPECT_EQ(log.GetBackupFile(), File() + ".bak.1");
    EXPECT_EQ(testsupport::ReadFileBytes(File() + ".bak"), "older backup");
    EXPECT_EQ(testsupport::ReadFileBytes(File() + ".bak.1"), "first");
}

// A save that cannot be written whole (file size limit, as on a full disk) leaves the old file
// whole and no temporary file behind; Add says the record is not on disk, and why; the next Add
// tries again.
TEST_F(DuplicateLogTest, FailedSaveKeepsOldFile) {
    {
        auto log = Open(now);
        log->Add(Invoice("kept", "1", "z", "e", "t"));
    }
    const std::string before = testsupport::ReadFileBytes(File());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        DuplicateLog log{velnor::common::Path(File())};
        if (!log.Load()) _exit(10);
        if (log.Add(Invoice(std::string(500, 'b'), "1", "z", "e", "t"))) _exit(13);
        if (log.GetWriteError() != EFBIG) _exit(14);
        if (log.Save()) _exit(11);  // still dirty: the save is tried again and fails again
        _exit(log.IsDuplicate(Invoice(std::string(500, 'b'), "1", "z", "e", "t")) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::ReadFileBytes(File()), before);
    // No temporary file is left behind; the lock file of the writers stays.
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"zelvik.log", "zelvik.log.lock"}));

    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    EXPECT_TRUE(log->Save());  // nothing changed: nothing to write
    EXPECT_TRUE(log->Add(Invoice("next", "1", "z", "e", "t")));
    EXPECT_EQ(log->GetWriteError(), 0);
    auto again = Open(now);
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(again->Size(), 2u);
}

// An append cut off by a file size limit (a disk that fills up within the line) leaves no part of
// the line behind, where a later load would take it for a record or keep it as a foreign line.
TEST_F(DuplicateLogTest, FailedAppendLeavesNoPartOfItsLine) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        DuplicateLog log{velnor::common::Path(File())};
        (void)log.Load();
        if (!log.Add(Invoice("first", "1", "z", "e", "t"))) _exit(10);
        if (!log.Add(Invoice("second", "1", "z", "e", "t"))) _exit(11);  // appended
        struct stat st {};
        if (::stat(File().c_str(), &st) != 0) _exit(12);
        rlimit limit{static_cast<rlim_t>(st.st_size) + 10, static_cast<rlim_t>(st.st_size) + 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        testsupport::WriteFileBytes(File() + ".before", testsupport::ReadFileBytes(File()));
        if (log.Add(Invoice(std::string(100, 'c'), "1", "z", "e", "t"))) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::ReadFileBytes(File()), testsupport::ReadFileBytes(File() + ".before"));
    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    EXPECT_EQ(log->Size(), 2u);
    EXPECT_TRUE(log->GetKeptLines().empty());
}

// Lines that are no record are not taken for one, and are written back as they stood.
TEST_F(DuplicateLogTest, UnreadableLinesAreSkippedAndKept) {
    const std::vector<std::string> foreign = {
        "A|1|notanumber|z|e|t|0",
        "B|1|5|z|e|t",
        "C|1|5|z|e|t|0|extra",  // a line of a format with eight fields
        "D%7|1|5|z|e|t|0",
        "G%ZZ|1|5|z|e|t|0",
        "E|1|99999999999999999999999|z|e|t|0",
    };
    std::string text = "zkdl-1.1+esc\r\n";
    for (const auto& line : foreign) text += line + "\r\n";
    text += "F|1|5|z|e|t|1\r\n";
    testsupport::WriteFileBytes(File(), text);
    auto log = Open(now);
    ASSERT_TRUE(log->Load());
    EXPECT_EQ(log->Size(), 1u);
    EXPECT_TRUE(log->IsDuplicate(Invoice("F", "1", "z", "e", "t", true)));
    EXPECT_EQ(log->GetKeptLines(), foreign);

    // The next full write (which drops the expired record F) keeps them, byte for byte.
    log->Add(Invoice("H", "1", "z", "e", "t"));
    const std::string out = Python("import sys\n"
                                   "for l in open('" + File() + "','rb').read().split(b'\\r\\n')[1:-1]: print(l.decode())\n");
    std::string expected;
    for (const auto& line : foreign) expected += line + "\n";
    expected += "H|1|" + std::to_string(now) + "|z|e|t|0\n";
    EXPECT_EQ(out, expected);
    auto again = Open(now);
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(again->GetKeptLines(), foreign);
}

// Injected failures of the calls that read the file.
struct Faults {
    int openError = 0;      // every open fails with it
    int readError = 0;      // reads fail with it
    int failingReads = 0;   // so many reads fail, then they work; -1: all of them
    int reads = 0;
};

DuplicateLog::FileCalls FaultyCalls(std::shared_ptr<Faults> faults) {
    DuplicateLog::FileCalls calls;
    calls.open = [faults](const std::string& name, int flags, mode_t mode) {
        if (faults->openError) {
            errno = faults->openError;
            return -1;
        }
        return ::open(name.c_str(), flags, mode);
    };
    calls.pread = [faults](int fd, void* buffer, size_t size, off_t offset) -> ssize_t {
        if (faults->readError && (faults->failingReads < 0 || faults->reads++ < faults->failingReads)) {
            errno = faults->readError;
            return -1;
        }
        return ::pread(fd, buffer, size, offset);
    };
    return calls;
}

// What a Load makes of each kind of file and failure: only a file that was read and holds
// something else is set aside; a read error leaves the file as it is and the log unreadable.
TEST_F(DuplicateLogTest, LoadOutcomes) {
    const std::string valid = "zkdl-1.1+esc\r\nR|1|" + std::to_string(now) + "|z|e|t|0\r\n";
    struct Case {
        const char* what;
        std::optional<std::string> content;
        Faults faults;
        bool loads;
        bool readable;
        int readError;
        bool backup;
    };
    const Case cases[] = {
        {"valid", valid, {}, true, true, 0, false},
        {"missing", std::nullopt, {}, false, true, 0, false},
        {"foreign", std::string("[01.01.26] INFO hello\r\n"), {}, false, true, 0, true},
        {"too many open files", valid, {EMFILE, 0, 0}, false, false, EMFILE, false},
        {"read error once", valid, {0, EIO, 1}, false, false, EIO, false},
        {"read error always", valid, {0, EIO, -1}, false, false, EIO, false},
        {"read error on a foreign file", std::string("foreign"), {0, EIO, 1}, false, false, EIO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir local;
        const std::string file = local / "zelvik.log";
        if (c.content) testsupport::WriteFileBytes(file, *c.content);
        auto faults = std::make_shared<Faults>(c.faults);
        DuplicateLog log{velnor::common::Path(file)};
        log.SetFileCalls(FaultyCalls(faults));
        EXPECT_EQ(log.Load(), c.loads);
        EXPECT_EQ(log.IsReadable(), c.readable);
        EXPECT_EQ(log.GetReadError(), c.readError);
        EXPECT_EQ(testsupport::PathExists(file + ".bak"), c.backup);
        if (!c.backup && c.content) {
            EXPECT_EQ(testsupport::ReadFileBytes(file), *c.content);
        }
        if (c.readable) continue;

        // Recorded while unreadable: the save cannot merge the file either, so it is not written.
        const auto sent = Invoice("S", "1", "z", "e", "t");
        if (c.faults.failingReads < 0) {
            log.Add(sent);
            EXPECT_EQ(testsupport::ReadFileBytes(file), *c.content);
            EXPECT_FALSE(log.LoadIfUnread());
            continue;
        }
        // Once the fault is gone the file is read again, nothing of it lost.
        faults->openError = 0;
        ASSERT_TRUE(log.LoadIfUnread());
        EXPECT_TRUE(log.IsReadable());
        if (*c.content == valid) {
            EXPECT_TRUE(log.IsDuplicate(Invoice("R", "1", "z", "e", "t")));
            log.Add(sent);
            DuplicateLog reloaded{velnor::common::Path(file)};
            ASSERT_TRUE(reloaded.Load());
            EXPECT_TRUE(reloaded.IsDuplicate(Invoice("R", "1", "z", "e", "t")));
            EXPECT_TRUE(reloaded.IsDuplicate(sent));
        } else {
            EXPECT_TRUE(testsupport::PathExists(file + ".bak"));  // read now, and found foreign
        }
    }
}

// A pipe (or any other file that is not a regular one) under the log's name: the log is unreadable
// at once, the pipe stays, nothing is sent on it.
TEST_F(DuplicateLogTest, APipeAtTheNameIsUnreadableAtOnce) {
    ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
    DuplicateLog log{velnor::common::Path(File())};
    bool loaded = true;
    bool refreshed = true;
    EXPECT_TRUE(testsupport::EndsWithoutWaitingOnFifo(File(), [&] {
        loaded = log.Load();
        refreshed = log.LoadIfUnread();
    }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(refreshed);
    EXPECT_FALSE(log.IsReadable());
    EXPECT_EQ(log.GetReadError(), EINVAL);
    struct stat st {};
    ASSERT_EQ(::lstat(File().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Two logs on one file (two servers on one work folder) adding in turn: each save takes in what
// the other added, so the file and each log end with every record.
TEST_F(DuplicateLogTest, TwoLogsOnOneFileAddingInTurn) {
    testsupport::WriteFileBytes(File(), "zkdl-1.1\r\nOLD|1|" + std::to_string(now - kDay) + "|z|e|t|0\r\n");
    auto a = Open(now);
    auto b = Open(now);
    ASSERT_TRUE(a->Load());
    ASSERT_TRUE(b->Load());
    std::vector<std::shared_ptr<SimpleInvoice>> sent;
    for (int i = 0; i < 6; ++i) {
        auto invoice = Invoice("I" + std::to_string(i), "1", "z", "e", "t");
        sent.push_back(invoice);
        (i % 2 == 0 ? a : b)->Add(invoice);
        if (i == 3) {
            // A third writer replaces the file meanwhile.
            a->Save();
            std::filesystem::copy_file(File(), File() + ".copy");
            std::filesystem::rename(File() + ".copy", File());
        }
    }
    auto reloaded = Open(now);
    ASSERT_TRUE(reloaded->Load());
    EXPECT_EQ(reloaded->Size(), sent.size() + 1);
    for (const auto& invoice : sent) {
        SCOPED_TRACE(invoice->GetId());
        EXPECT_TRUE(reloaded->IsDuplicate(invoice));
    }
    EXPECT_TRUE(reloaded->IsDuplicate(Invoice("OLD", "1", "z", "e", "t")));
    // Each log knows what the other had written before its own last save.
    EXPECT_TRUE(b->IsDuplicate(sent[4]));
    EXPECT_TRUE(a->IsDuplicate(sent[3]));

    // A look at the file takes in what the other one recorded since, written whole or appended.
    const auto x = Invoice("X", "1", "z", "e", "t"), y = Invoice("Y", "1", "z", "e", "t");
    b->Add(x);  // the whole file: a wrote last
    EXPECT_FALSE(a->IsDuplicate(x));
    ASSERT_TRUE(a->Refresh());
    EXPECT_TRUE(a->IsDuplicate(x));
    b->Add(y);  // appended to b's own file
    ASSERT_TRUE(a->Refresh());
    EXPECT_TRUE(a->IsDuplicate(y));
    const size_t known = a->Size();
    ASSERT_TRUE(a->Refresh());  // nothing new
    EXPECT_EQ(a->Size(), known);
}

// Processes that add at the same time lose no record.
TEST_F(DuplicateLogTest, ConcurrentProcessesLoseNoRecord) {
    constexpr int kProcesses = 4, kEach = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DuplicateLog log{velnor::common::Path(File())};
            log.Load();
            for (int i = 0; i < kEach; ++i)
                log.Add(Invoice("P" + std::to_string(p) + "-" + std::to_string(i), "1", "z", "e", "t"));
            _exit(log.Save() ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string count = Python("lines=open('" + File() + "','rb').read().split(b'\\r\\n')\n"
                                     "print(lines[0].decode(), len(set(lines[1:-1])), len(lines) - 2)\n");
    EXPECT_EQ(count, "zkdl-1.1+esc " + std::to_string(kProcesses * kEach) + " " + std::to_string(kProcesses * kEach) + "\n");
}

}  // namespace

namespace {

// Started again as an unprivileged user by the test below, the binary does only this and ends: a
// log that can be neither read nor moved aside nor replaced is left as it is.
const bool kChildPart = [] {
    const char* file = std::getenv("ZELVIK_DUPLOG_FILE");
    if (!file) return false;
    DuplicateLog log{velnor::common::Path(file)};
    bool ok = !log.Load() && log.GetBackupFile().empty();
    log.Add(Invoice("R", "1", "z", "e", "t"));
    ok = ok && !log.Save() && log.IsDuplicate(Invoice("R", "1", "z", "e", "t"));
    std::printf("%s\n", ok ? "child part held" : "child part failed");
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
}();

TEST(DuplicateLogUnprivileged, UnreadableLogIsNeverEmptied) {
    testsupport::TempDir dir;
    const std::string folder = dir / "work";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const std::string file = folder + "/zelvik.log";
    const std::string content = "zkdl-1.1\r\nA|1|1700000000|z|e|t|0\r\n";
    testsupport::WriteFileBytes(file, content);
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const auto result = testsupport::RunCommand(
        "ZELVIK_DUPLOG_FILE=" + testsupport::ShellQuote(file) +
        " setpriv --reuid=65534 --regid=65534 --clear-groups " + testsupport::ShellQuote(std::filesystem::read_symlink("/proc/self/exe").string()) +
        " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("child part held"), std::string::npos) << result.output;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    EXPECT_EQ(testsupport::ReadFileBytes(file), content);
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"zelvik.log"});
}

}  // namespace
