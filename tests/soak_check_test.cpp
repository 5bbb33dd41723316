// The fault soak's checker: it must pass a run whose records hold what the
// modules answered and catch each way a record, or the runner's judgement,
// can go wrong.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "request_log.h"
#include "soak_check.h"

namespace {

using Record = OrvexBatteryBalancer160_Data_t;

// Writes the record's raw bytes as lowercase hex in memory order, high nibble first, giving 2 *
// sizeof(Record) characters. Publish events carry records in this form, so a string two characters
// short stands for a record one byte short.
std::string hex(const Record& r) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    std::string out;
    for (std::size_t i = 0; i < sizeof r; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

// Every log event is a JSON object whose "event" member names its kind. The helpers below add the
// members that each kind carries.
Json::Value event(const char* name) {
    Json::Value e;
    e["event"] = name;
    return e;
}

// Builds a function-3 read of three registers, to match the simulator's "fn=3 ... count=3" lines.
// In this fixture cells are read from register 1 and the tc module from register 3.
Json::Value read_request(int slave, int reg) {
    Json::Value e = event("request");
    e["slave"] = slave;
    e["function"] = 3;
    e["register"] = reg;
    e["count"] = 3;
    return e;
}

// Appends the values in the given order, so the first value is at index 0 of "registers".
Json::Value answer(int slave, std::vector<int> registers) {
    Json::Value e = event("answer");
    e["slave"] = slave;
    for (int r : registers) e["registers"].append(r);
    return e;
}

Json::Value timeout(int slave) {
    Json::Value e = event("timeout");
    e["slave"] = slave;
    e["reason"] = "no answer";
    return e;
}

// Carries the hex record with kRecordDataType and kRecordSize, the type and length the checker
// expects of a published record.
Json::Value publish(const Record& r) {
    Json::Value e = event("publish");
    e["type"] = kRecordDataType;
    e["length"] = kRecordSize;
    e["record"] = hex(r);
    return e;
}

// Two cells at 1 and 2, the current/temperature module at 9, data id 7.
// Round 1: the tc module and cell 1 answer, cell 2 stays silent and is
// skipped (it holds 0). Round 2: the tc module is silent (it keeps its
// values), both cells answer; cell 2's temperature is -1.0 degC.
struct SoakRun {
    // The configuration the checker judges against: the data id, the polled address range, the tc
    // module and how long the runner waits for an answer.
    soak::Settings settings;
    // The simulator's request log: one "req N" line per request it read, numbered from 1 in
    // reading order.
    std::vector<std::string> sim;
    std::vector<Json::Value> events;
    // Records read back from the history file; each is compared with the published record at the
    // same position.
    std::vector<Record> stored;
    Record r1{}, r2{};

    SoakRun() {
        settings.data_id = 7;
        settings.start_addr = 1;
        settings.cells = 2;
        settings.tc_addr = 9;
        settings.response_timeout_ms = 50;
        // Slave 2's silences are counted under their own kind. Slave 9 has no kind of its own, so
        // its silence is counted as plain "silence".
        settings.silence_kind[2] = "silent module";

        // memset zeroes every byte, padding included, so two records with equal fields give equal
        // hex strings.
        std::memset(&r1, 0, sizeof r1);
        r1.data_id = 7;
        r1.current = 100;
        r1.ambient_temp1 = 200;
        r1.ambient_temp2 = 300;
        // Fills in round 1: cell 1's answer 3300 250 500 and the tc module's 100 200 300. Cell 2
        // stays zero, so the group voltage is 3300 + 0.
        r1.cell_voltage[0] = 3300;
        r1.cell_temperature[0] = 250;
        r1.cell_resistance[0] = 500;
        r1.group_voltage = 3300;
        r1.update_time.year = 2024;
        // r2 starts as a copy of r1, so the tc module's fields keep their round-1 values, because
        // it was silent in round 2.
        r2 = r1;
        r2.cell_voltage[0] = 3301;
        r2.cell_temperature[0] = 251;
        r2.cell_resistance[0] = 501;
        r2.cell_voltage[1] = 3400;
        // The answered register 65526 read as a signed 16-bit value is 65526 - 65536 = -10, stored
        // as is.
        r2.cell_temperature[1] = -10;
        r2.cell_resistance[1] = 600;
        // The group voltage is the sum of the answered cells: 3301 + 3400 = 6701.
        r2.group_voltage = 6701;
        r2.update_time.second = 1;

        // Requests 3 to 6 are the four silent tries at slave 2, one for each request/timeout pair
        // in events. The round numbers are the simulator's own.
        sim = {"req 1 slave=9 fn=3 reg=3 count=3 round=0: answer 100 200 300",
               "req 2 slave=1 fn=3 reg=1 count=3 round=1: answer 3300 250 500",
               "req 3 slave=2 fn=3 reg=1 count=3 round=1: silent",
               "req 4 slave=2 fn=3 reg=1 count=3 round=1: silent",
               "req 5 slave=2 fn=3 reg=1 count=3 round=1: silent",
               "req 6 slave=2 fn=3 reg=1 count=3 round=1: silent",
               "req 7 slave=9 fn=3 reg=3 count=3 round=1: silent",
               "req 8 slave=1 fn=3 reg=1 count=3 round=2: answer 3301 251 501",
               "req 9 slave=2 fn=3 reg=1 count=3 round=2: answer 3400 65526 600"};
        events = {read_request(9, 3), answer(9, {100, 200, 300}),
                  read_request(1, 1), answer(1, {3300, 250, 500})};
        // These four timeouts produce the "silent module" count of 4 in the clean run.
        for (int i = 0; i < 4; ++i) {
            events.push_back(read_request(2, 1));
            events.push_back(timeout(2));
        }
        // Each round ends with the record's publish event, then "round" and "history". The
        // summary's two rounds come from these.
        events.push_back(publish(r1));
        events.push_back(event("round"));
        events.push_back(event("history"));
        // Round 2 starts with the tc module's single timeout, the one plain "silence" fault, and
        // then both cells answer.
        events.push_back(read_request(9, 3));
        events.push_back(timeout(9));
        events.push_back(read_request(1, 1));
        events.push_back(answer(1, {3301, 251, 501}));
        events.push_back(read_request(2, 1));
        events.push_back(answer(2, {3400, 65526, 600}));
        events.push_back(publish(r2));
        events.push_back(event("round"));
        events.push_back(event("history"));
        stored = {r1, r2};
    }

    // Puts another master's request (a log line without its "req N") before
    // log line `at` and numbers the log anew, as the simulator would have.
    void insert_foreign(std::size_t at, const std::string& request) {
        // "req 0" is only a placeholder. The loop below renumbers every line by position, so each
        // line from `at` onward moves up by one.
        sim.insert(sim.begin() + static_cast<std::ptrdiff_t>(at), "req 0 " + request);
        for (std::size_t i = 0; i < sim.size(); ++i) {
            // Each line goes through parse and write, so the rest of the line reads as the writer
            // would put it. Every line must parse, because the result is dereferenced unchecked.
            auto entry = cellchain::request_log::parse(sim[i]);
            entry->sequence = i + 1;
            sim[i] = cellchain::request_log::write(*entry);
        }
    }

    // Feeds the parsed log to the checker, then every runner event in order, then every stored
    // record, and lets finish() build the summary.
    soak::Summary check() const {
        std::vector<soak::SimRequest> requests;
        for (const std::string& line : sim) requests.push_back(*cellchain::request_log::parse(line));
        soak::Checker checker(settings, std::move(requests));
        for (const Json::Value& e : events) checker.on_event(e);
        for (const Record& r : stored) checker.on_stored(r);
        return checker.finish();
    }

    // The position of the n-th event named `name` (from 0).
    std::size_t nth(const char* name, int n) const {
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Because `&&` short-circuits, n is counted down only on matching events. So
            // nth("publish", 1) is the second publish event.
            if (events[i]["event"].asString() == name && n-- == 0) return i;
        }
        // ADD_FAILURE fails the test but lets it go on. Returning 0 then points at the first
        // event.
        ADD_FAILURE() << "no such event";
        return 0;
    }
};

TEST(SoakCheck, ARunWhoseRecordsHoldWhatWasAnsweredPasses) {
    const soak::Summary s = SoakRun().check();
    EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
    EXPECT_EQ(s.rounds, 2);
    EXPECT_EQ(s.published, 2);
    EXPECT_EQ(s.stored, 2);
    // Counts four records, two published and two stored, checked field by field over every cell
    // position and not only the two polled ones.
    EXPECT_EQ(s.fields, 4 * (1 + 3 * kMaxCells + 1 + 3));
    EXPECT_EQ(s.faults.at("silent module"), 4);
    EXPECT_EQ(s.faults.at("silence"), 1);  // the tc module has no kind of its own
    EXPECT_EQ(s.unheard, 0);
}

// Cell 2 is set to one address with a second module in round 1, and heard at
// another rate in round 2: the runner, refusing both, keeps its record as if
// the module had been silent, and the faults are counted by kind.
TEST(SoakCheck, WiringFaultsAreAnswersNoMasterTakes) {
    SoakRun run;
    // Requests 3 and 4 now carry answers marked as refused. The events still show timeouts for
    // slave 2, so the record must keep cell 2 at 0, and that is not a mismatch.
    run.sim[2] = "req 3 slave=2 fn=3 reg=1 count=3 round=1: answer 3400 65526 600 (two modules)";
    run.sim[3] = "req 4 slave=2 fn=3 reg=1 count=3 round=1: answer 3400 65526 600 (at 19200 baud)";
    // Request 6 stays silent, so each wiring kind below is counted exactly once.
    run.sim[4] = "req 5 slave=2 fn=3 reg=1 count=3 round=1: no module";
    const soak::Summary s = run.check();
    EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
    EXPECT_EQ(s.unheard, 0) << "no answer the runner should have taken";
    EXPECT_EQ(s.faults.at("two modules"), 1);
    EXPECT_EQ(s.faults.at("other rate"), 1);
    EXPECT_EQ(s.faults.at("no module"), 1);
}

TEST(SoakCheck, EachWayARecordOrTheRunnerGoesWrongIsAMismatch) {
    struct Case {
        const char* name;
        // Changes one thing in an otherwise clean run; `detail` must appear in the first mismatch
        // line.
        std::function<void(SoakRun&)> spoil;
        const char* detail;  // a part of the first mismatch line
    };
    const Case cases[] = {
        {"a skipped module loses its last answer",
         [](SoakRun& r) {
             Record bad = r.r2;
             // The tc module was silent in round 2, so r2 must keep its round-1 current of 100.
             bad.current = 0;
             r.events[r.nth("publish", 1)] = publish(bad);
         },
         "current/temperature module 0 200 300"},
        {"a never-answered module is not 0",
         [](SoakRun& r) {
             Record bad = r.r1;
             // Cell 2 never answered in round 1, so its position must still hold 0.
             bad.cell_resistance[1] = 600;
             r.events[r.nth("publish", 0)] = publish(bad);
         },
         "position 1 (slave 2) resistance 600, expected 0"},
        {"an answered cell's temperature bits changed",
         [](SoakRun& r) {
             Record bad = r.r2;
             // Sets the sign bit while the low bits still read 10, so the stored bits no longer
             // equal those of the answered register 65526.
             bad.cell_temperature[1] = static_cast<int16_t>(0x800A);
             r.events[r.nth("publish", 1)] = publish(bad);
         },
         "position 1 (slave 2) temperature"},
        {"the group voltage is not the sum",
         [](SoakRun& r) {
             Record bad = r.r2;
             // Holds only cell 1's voltage. The detail shows millivolts divided by 1000 with three
             // decimals: 3301 is printed as 3.301 V.
             bad.group_voltage = 3301;
             r.events[r.nth("publish", 1)] = publish(bad);
         },
         "group voltage 3.301 V, expected the sum 6.701 V"},
        {"another data id",
         [](SoakRun& r) {
             Record bad = r.r1;
             bad.data_id = 8;
             r.events[r.nth("publish", 0)] = publish(bad);
         },
         "data id 8, expected 7"},
        {"a position beyond the polled cells written",
         [](SoakRun& r) {
             Record bad = r.r1;
             // Position 5 is slave start_addr + 5 = 6, outside the two polled cells, so it must
             // stay 0.
             bad.cell_voltage[5] = 1;
             r.events[r.nth("publish", 0)] = publish(bad);
         },
         "position 5 (slave 6) voltage 0.001 V, expected 0.000 V (not polled)"},
        {"a record of the wrong length",
         [](SoakRun& r) {
             Json::Value& e = r.events[r.nth("publish", 0)];
             // Drops the first two hex digits, one byte, so the decoded record is one byte short
             // of the expected length.
             e["record"] = e["record"].asString().substr(2);
         },
         "not a 1461-byte record"},
        {"the runner hands over a frame with a bad CRC",
         [](SoakRun& r) { r.sim[1] += " (bad crc)"; },
         "handed the device an answer with a bad CRC"},
        {"the runner hands over two modules' collision",
         [](SoakRun& r) { r.sim[1] += " (two modules)"; },
         "handed the device an answer collided with a second module's"},
        {"the runner hands over a module heard at another rate",
         [](SoakRun& r) { r.sim[1] += " (at 19200 baud)"; },
         "handed the device an answer sent at 19200 baud"},
        {"the runner hands over an exception answer",
         [](SoakRun& r) { r.sim[8] = "req 9 slave=2 fn=3 reg=1 count=3 round=2: exception 4"; },
         "handed the device an exception answer"},
        {"the runner hands over registers the module did not send",
         [](SoakRun& r) { r.events[r.nth("answer", 2)] = answer(1, {3300, 250, 500}); },
         "did not send"},
        {"an answer to a request the simulator never read",
         [](SoakRun& r) { r.sim.pop_back(); },
         "the runner answered a request to slave 2 that the simulator never read"},
        {"a stored record differs from the published one",
         [](SoakRun& r) { r.stored[1].update_time.second = 2; },
         "stored record 2: differs from published record 2"},
        {"a published record missing from the history",
         [](SoakRun& r) { r.stored.pop_back(); },
         "2 records published, 1 in the history file"},
        {"a stored record wrong in a field",
         [](SoakRun& r) {
             r.stored[0].cell_voltage[0] = 3299;
         },
         "stored record 1: position 0 (slave 1) voltage 3.299 V, expected 3.300 V"},
    };
    // Each case gets a fresh SoakRun, so earlier changes do not carry over. An ASSERT failure
    // below returns from the whole test and skips the remaining cases.
    for (const Case& c : cases) {
        SoakRun run;
        c.spoil(run);
        const soak::Summary s = run.check();
        EXPECT_GT(s.mismatches, 0) << c.name;
        ASSERT_FALSE(s.details.empty()) << c.name;
        EXPECT_NE(s.details.front().find(c.detail), std::string::npos)
            << c.name << ": " << s.details.front();
    }
}

TEST(SoakCheck, AnInTimeAnswerTheRunnerMissedIsCountedNotStored) {
    SoakRun run;
    // The runner gave up on cell 1 in round 2 although it answered in time:
    // the device keeps cell 1's round-1 values, and the count shows it.
    const std::size_t at = run.nth("answer", 2);
    run.events[at] = timeout(1);
    run.r2.cell_voltage[0] = 3300;
    run.r2.cell_temperature[0] = 250;
    run.r2.cell_resistance[0] = 500;
    // Cell 1 is back at 3300, so the sum is 3300 + 3400 = 6700.
    run.r2.group_voltage = 6700;
    run.events[run.nth("publish", 1)] = publish(run.r2);
    run.stored[1] = run.r2;
    const soak::Summary s = run.check();
    EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
    EXPECT_EQ(s.unheard, 1);
}

TEST(SoakCheck, ADelayedAnswerTheRunnerStillTookIsStored) {
    // The runner looked at the line only after the module's delay had passed.
    SoakRun run;
    // Request 8 is delayed 80 ms, past the 50 ms response timeout. The events still show it taken,
    // so it counts as late but taken.
    run.sim[7] += " (delayed 80 ms)";
    const soak::Summary s = run.check();
    EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
    EXPECT_EQ(s.late_taken, 1);
    EXPECT_EQ(s.faults.at("late"), 1);
}

TEST(SoakCheck, RequestsFlushedBeforeTheSimulatorReadThemWentUnanswered) {
    {
        // One of cell 2's four requests in round 1 never reached the simulator.
        SoakRun run;
        // Erases request 3. Four slave-2 request/timeout pairs remain in events, and one of them
        // now has no log line, which makes one unseen request.
        run.sim.erase(run.sim.begin() + 2);
        const soak::Summary s = run.check();
        EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
        EXPECT_EQ(s.unseen, 1);
    }
    {
        // Cell 1's request in round 2 vanished and its repeat was answered:
        // the one line is the repeat's, not the first request's.
        SoakRun run;
        const std::size_t at = run.nth("answer", 2);
        // The first of the two slave-1 requests has no log line and timed out, so it is unseen. No
        // answered line went untaken, so unheard stays 0.
        run.events.insert(run.events.begin() + at, {timeout(1), read_request(1, 1)});
        const soak::Summary s = run.check();
        EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
        EXPECT_EQ(s.unseen, 1);
        EXPECT_EQ(s.unheard, 0);
    }
    {
        // After round 2: the tc module's request vanished, cell 1 answered,
        // then the tc module again. The line after the next one is the
        // vanished request's match, yet the next line is the runner's own.
        SoakRun run;
        // Round 3 in events: the tc request times out with no log line, cell 1 is answered as
        // request 10, and the tc module's repeat is answered as request 11.
        run.events.insert(run.events.end(),
                          {read_request(9, 3), timeout(9), read_request(1, 1),
                           answer(1, {3301, 251, 501}), read_request(9, 3),
                           answer(9, {100, 200, 300})});
        run.sim.push_back("req 10 slave=1 fn=3 reg=1 count=3 round=3: answer 3301 251 501");
        run.sim.push_back("req 11 slave=9 fn=3 reg=3 count=3 round=3: answer 100 200 300");
        const soak::Summary s = run.check();
        EXPECT_EQ(s.mismatches, 0) << (s.details.empty() ? "" : s.details.front());
        EXPECT_EQ(s.unseen, 1);
        EXPECT_EQ(s.unaccounted, 0);
    }
}

TEST(SoakCheck, ARequestThisRunnerDidNotSendIsReportedFirstAndEndsTheCheck) {
    // The clean log: 1 slave 9, 2 slave 1, 3-6 slave 2 silent, 7 slave 9
    // silent (round 1); 8 slave 1, 9 slave 2 (round 2).
    struct Foreign {
        std::size_t at;  // before this line of the clean log
        const char* request;
    };
    struct Case {
        const char* name;
        std::vector<Foreign> foreign;
        const char* first;  // the start of the first mismatch line
        // The log lines from the first foreign request to the end. For a foreign line at 1, the
        // log has 10 lines, the foreign one is request 2, and 10 - 1 = 9.
        long unaccounted;
    };
    const Case cases[] = {
        {"a slave never polled, before an answered request",
         {{1, "slave=5 fn=3 reg=1 count=3 round=0: silent"}},
         "another master on the line: request 2 to slave 5 (round 0)", 9},
        {"a slave never polled, among requests the runner gave up on",
         {{3, "slave=5 fn=3 reg=1 count=3 round=1: no module"}},
         "another master on the line: request 4 to slave 5 (round 1)", 7},
        {"a polled slave out of turn, before an answered request",
         {{8, "slave=1 fn=3 reg=1 count=3 round=3: answer 3301 251 501"}},
         "another master on the line: request 9 to slave 1 (round 3)", 2},
        {"a polled slave out of turn, among requests the runner gave up on",
         {{3, "slave=1 fn=3 reg=1 count=3 round=2: answer 3300 250 500"}},
         "another master on the line: request 4 to slave 1 (round 2)", 7},
        {"a test write out of turn",
         {{7, "slave=2 fn=6 reg=12 value=61680 round=1: echo 61680"}},
         "another master on the line: request 8 to slave 2 (round 1)", 3},
        {"after the runner's last request",
         {{9, "slave=2 fn=3 reg=1 count=3 round=2: answer 3400 65526 600"}},
         "another master on the line: request 10 to slave 2 (round 2)", 1},
        {"several: the first is named",
         {{2, "slave=1 fn=3 reg=1 count=3 round=2: answer 3300 250 500"},
          {5, "slave=7 fn=3 reg=1 count=3 round=2: no module"},
          {8, "slave=2 fn=3 reg=1 count=3 round=3: answer 3400 65526 600"}},
         "another master on the line: request 3 to slave 1 (round 2)", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoakRun run;
        // From the last, so that each position is one of the clean log.
        for (auto f = c.foreign.rbegin(); f != c.foreign.rend(); ++f) {
            run.insert_foreign(f->at, f->request);
        }
        const soak::Summary s = run.check();
        ASSERT_FALSE(s.details.empty());
        // rfind(prefix, 0) == 0 means the first detail starts with `first`.
        EXPECT_EQ(s.details.front().rfind(c.first, 0), 0u) << s.details.front();
        // Nothing after it is checked: it is the only mismatch.
        EXPECT_EQ(s.mismatches, 1);
        EXPECT_EQ(s.details.size(), 1u);
        EXPECT_TRUE(s.another_master);
        EXPECT_EQ(s.unaccounted, c.unaccounted);
    }
}

TEST(SoakCheck, AnotherMasterComesBeforeMismatchesFoundEarlier) {
    SoakRun run;
    Record bad = run.r1;
    bad.data_id = 8;
    // The data-id mismatch comes earlier in the events but must still be listed after the foreign
    // request.
    run.events[run.nth("publish", 0)] = publish(bad);
    // The foreign line becomes request 9 of a 10-line log, so requests 9 and 10, two lines, are
    // unaccounted.
    run.insert_foreign(8, "slave=5 fn=3 reg=1 count=3 round=2: silent");
    const soak::Summary s = run.check();
    ASSERT_GE(s.details.size(), 2u);
    EXPECT_EQ(s.details.front().rfind("another master on the line: request 9 to slave 5", 0), 0u)
        << s.details.front();
    EXPECT_NE(s.details[1].find("data id 8, expected 7"), std::string::npos) << s.details[1];
    EXPECT_NE(s.line().find("log requests not accounted for 2 from request 9 (another master"),
              std::string::npos)
        << s.line();
}

TEST(SoakCheck, LogLinesAreReadWithEveryMarker) {
    const auto s = cellchain::request_log::parse(
        "req 12 slave=4 fn=3 reg=1 count=3 round=3: answer 3300 65526 500 (bad crc) (delayed 80 ms)");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sequence, 12u);
    EXPECT_EQ(s->slave, 4);
    EXPECT_EQ(s->round, 3);
    EXPECT_EQ(s->kind, soak::SimRequest::Kind::kAnswer);
    EXPECT_EQ(s->registers, (std::vector<uint16_t>{3300, 65526, 500}));
    EXPECT_TRUE(s->bad_crc);
    EXPECT_EQ(s->delayed_ms, 80);

    // For a function-6 write, `field` holds the written value and `registers` holds the echo that
    // came back.
    const auto echo = cellchain::request_log::parse("req 5 slave=2 fn=6 reg=12 value=61680 round=1: wrong echo 3855");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->kind, soak::SimRequest::Kind::kWrongEcho);
    EXPECT_EQ(echo->field, 61680);
    EXPECT_EQ(echo->registers, std::vector<uint16_t>{3855});

    const auto refused = cellchain::request_log::parse("req 6 slave=4 fn=3 reg=1 count=3 round=1: exception 6 (bad crc)");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exception_code, 6);
    EXPECT_TRUE(refused->bad_crc);

    // The writer's lines read back as they were written.
    for (const char* line : {
             "req 1 slave=1 fn=3 reg=1 count=3 round=1: answer 3300 250 500",
             "req 2 slave=2 fn=3 reg=1 count=3 round=1: silent",
             "req 3 slave=3 fn=3 reg=1 count=3 round=1: answer 3300 250 500 (bad crc)",
             "req 5 slave=2 fn=6 reg=12 value=61680 round=1: wrong echo 3855",
             "req 6 slave=4 fn=3 reg=1 count=3 round=1: exception 6 (bad crc)",
             "req 7 slave=99 fn=3 reg=1 count=3 round=1: no module",
             "req 8 slave=2 fn=3 reg=1 count=3 round=2: answer 3311 247 502 (delayed 100 ms)"}) {
        const auto entry = cellchain::request_log::parse(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(cellchain::request_log::write(*entry), line);
    }

    // A line that does not start with "req" gives an empty result. A "req" line that cannot be
    // read throws instead.
    EXPECT_FALSE(cellchain::request_log::parse("garbage 2 bytes: ff 00"));
    EXPECT_THROW(cellchain::request_log::parse("req 7 slave=4 fn=3 round=1: answer 1 2 3"), std::runtime_error);
    EXPECT_THROW(cellchain::request_log::parse("req 7 slave=4 fn=3 reg=1 count=3 round=1: answer 1 x"),
                 std::runtime_error);
    for (const char* unreadable : {
             "req 7 slave=4 fn=6 reg=12 count=3 round=1: echo 3",  // a write names its value
             "req -7 slave=4 fn=3 reg=1 count=3 round=1: silent",
             "req 7 slave=4 fn=3 reg=1 count=3 round=1 extra=1: silent",
             "req 7 slave=4 fn=3 reg=1 count=3 round=1: answer 70000",
             "req 7 slave=4 fn=3 reg=1 count=3 round=1: exception",
             "req 7 slave=4 fn=3 reg=1 count=3 round=1: answer 1 (delayed x ms)",
             "req 7 slave=4 fn=3 reg=1 count=3 round=1: shouted"}) {
        EXPECT_THROW(cellchain::request_log::parse(unreadable), std::runtime_error) << unreadable;
    }
}

}  // namespace
