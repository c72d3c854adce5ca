/*
 * Runs the editor's background jobs (area loads, terrain shaping, drive preparation, exports) and
 * the channels that bring their results back. A test installs a set of services in the App, starts
 * a job, and polls the receiver the App keeps; a receiver that is set means a job is pending or
 * its answer has not been cleared away. The fake services run a task at once on the test's thread
 * or hold it in a list, which puts the order of finishing in the test's hands, and they note their
 * calls in a shared log. A few tests use real threads, where the end of a channel or a deadline
 * decides the outcome. The shaping tests compare whole results byte for byte between different
 * numbers of helpers.
 */
#include "jobs.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <mutex>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "geo/test_server.hpp"
#include "host_null.hpp"
#include "preview.hpp"
#include "resolve.hpp"
#include "temp_dir.hpp"
#include "terrain.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

// ---------------------------------------------------------------------------------------
// Fakes

// A thread starter that keeps the tasks, so that a test runs them in the order it wants.
struct HeldTasks {
    std::vector<JobTask> tasks;
    // The index is the order of starting, and at() throws for a task that was not started. A task
    // stays in the list after it ran, with everything it captured.
    void run(std::size_t i) { tasks.at(i)(); }
};

// A small grid of one height everywhere.
HeightGrid level_grid(std::uint64_t n, float height, Vec2 origin = {-8.0f, -8.0f}) {
    // The samples are 2 apart, so n = 5 from the default origin reaches from -8 to 0 on both axes.
    // The origin's second component is the z coordinate.
    HeightGrid g;
    g.origin = origin;
    g.spacing = 2.0f;
    g.nx = n;
    g.nz = n;
    g.data.assign(n * n, height);
    return g;
}

// What the fake services saw and are told to answer.
struct FakeLog {
    // The services made by fakes() lock this before they write, because a job may call them from a
    // thread of its own.
    std::mutex mutex;
    std::vector<double> elevation_lats;
    int road_imports = 0;
    int car_loads = 0;
    // The layout index of each session asked for, in order. An empty list shows that a preparation
    // stopped before it got to the session.
    std::vector<std::uint64_t> session_layouts;
    std::vector<std::string> exports;  // "folder <path>" or "zip <path>"
};

// Gives each test a fresh App on a host that draws nothing. The host is declared first because the
// App is created from it, and so it is also destroyed after the App. The log and the held tasks
// are shared pointers since the services keep their own references to them.
struct JobsFixture : ::testing::Test {
    NullHost host;
    App app = create_app(host);
    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::shared_ptr<HeldTasks> held = std::make_shared<HeldTasks>();

    // A held task keeps the services that hold the tasks: break the ring.
    ~JobsFixture() override { held->tasks.clear(); }

    // Fakes for every service; jobs run on the spot, or are held when `hold` is set.
    JobServices fakes(bool hold) {
        JobServices s;
        // The fakes capture this copy of the pointer and not the fixture, so a task that is still
        // queued keeps the log alive by itself.
        auto seen = log;
        s.fetch_elevation_grid = [seen](double lat, double, float size_m, const GeoSources&) -> Result<HeightGrid> {
            std::lock_guard lock(seen->mutex);
            // The latitude comes back as the height of the whole grid, so a test can tell from the
            // heights which request was answered. A negative size stands for a download that
            // fails; its latitude is logged all the same.
            seen->elevation_lats.push_back(lat);
            if (size_m < 0.0f) return Error{"no such area"};
            return level_grid(5, static_cast<float>(lat));
        };
        s.import_osm_roads = [seen](double, double, float, const GeoSources&) -> Result<std::vector<OsmRoad>> {
            std::lock_guard lock(seen->mutex);
            ++seen->road_imports;
            return std::vector<OsmRoad>{OsmRoad{"primary", {Vec2{0.0f, 0.0f}, Vec2{10.0f, 0.0f}}}};
        };
        s.prepare_car = [seen](const std::optional<std::filesystem::path>& path)
            -> Result<std::shared_ptr<const CarModel>> {
            // The count goes up before the outcome is decided, so a failed load counts too. A path
            // means the user's own car, which fails here; without one an empty model is returned.
            std::lock_guard lock(seen->mutex);
            ++seen->car_loads;
            if (path) return Error{"Could not load car " + path->string() + ": no scene"};
            return std::make_shared<const CarModel>();
        };
        s.new_drive_session = [seen](Doc, std::uint64_t layout, std::shared_ptr<const HeightGrid>,
                                     std::span<const AcDummy>, std::shared_ptr<const CarModel>) {
            std::lock_guard lock(seen->mutex);
            seen->session_layouts.push_back(layout);
            return DriveSession{};
        };
        // One maker serves both exports. The call is logged before the result is chosen, so a
        // failing export leaves its line as well. A folder export answers a directory inside the
        // target, a zip export the target itself, which lets a test see whose path is reported.
        auto exporter = [seen](std::string kind) {
            return [seen, kind](Doc, const HeightGrid&, const std::filesystem::path& p) -> Result<std::filesystem::path> {
                std::lock_guard lock(seen->mutex);
                seen->exports.push_back(kind + " " + p.string());
                if (p.filename() == "boom") return Error{"writing boom: No space left on device"};
                return kind == "zip" ? p : p / "my_track";
            };
        };
        s.export_track_folder = exporter("folder");
        s.export_track_zip = exporter("zip");
        if (hold) {
            // Captures the list by shared pointer, which makes the services hold the tasks while
            // the tasks may hold the services.
            auto tasks = held;
            s.start_thread = [tasks](JobTask t) { tasks->tasks.push_back(std::move(t)); };
        } else {
            s.start_thread = [](JobTask t) { t(); };
        }
        return s;
    }

    // The installed set is const, so a test that wants another fake builds a new set and calls
    // this again.
    void use(JobServices s) { app.services = std::make_shared<const JobServices>(std::move(s)); }
};

// The longitude is fixed at 9, so two places differ by latitude and size alone.
TerrainSrc real_place(double lat, float size_m = 500.0f) { return TerrainReal{LatLon{lat, 9.0}, size_m}; }

// Polls once without waiting, so the job must have run already. The expectations record the
// failure and the throws end the test, since ASSERT macros cannot be used in a function that
// returns a value. The receiver is left in place, for the caller to poll again or reset.
template <class T>
T take(std::optional<Receiver<T>>& rx) {
    EXPECT_TRUE(rx.has_value());
    if (!rx) throw std::logic_error("no receiver");
    Received<T> got = rx->try_recv();
    EXPECT_TRUE(got.value.has_value()) << (got.closed ? "closed" : "empty");
    if (!got.value) throw std::logic_error("no message");
    return std::move(*got.value);
}

// ---------------------------------------------------------------------------------------
// Channels

TEST(JobChannel, EmptyThenValuesInOrderThenClosed) {
    Channel<int> ch;
    EXPECT_TRUE(ch.receiver.try_recv().empty());
    EXPECT_TRUE(ch.sender.send(1));
    EXPECT_TRUE(ch.sender.send(2));
    { Sender<int> gone = std::move(ch.sender); }
    Received<int> a = ch.receiver.try_recv();
    Received<int> b = ch.receiver.try_recv();
    ASSERT_TRUE(a.value && b.value) << "what was sent stays readable after the sender went";
    EXPECT_EQ(*a.value, 1);
    EXPECT_EQ(*b.value, 2);
    // Closing does not discard what is queued, so this is the first poll to report it. Closed and
    // empty are different answers: a loop that polls while the channel is empty ends here.
    Received<int> c = ch.receiver.try_recv();
    EXPECT_TRUE(c.closed);
    EXPECT_FALSE(c.value);
    EXPECT_FALSE(c.empty());
}

TEST(JobChannel, SendAfterTheReceiverWentFailsAndFreesTheMessage) {
    Channel<std::shared_ptr<int>> ch;
    auto kept = std::make_shared<int>(7);
    EXPECT_TRUE(ch.sender.send(kept));
    // One reference is held here and one by the queued message.
    EXPECT_EQ(kept.use_count(), 2);
    { Receiver<std::shared_ptr<int>> gone = std::move(ch.receiver); }
    EXPECT_EQ(kept.use_count(), 1) << "the untaken message went with the receiver";
    EXPECT_FALSE(ch.sender.send(kept));
    // A refused send must not leave a copy in a channel that nobody can read.
    EXPECT_EQ(kept.use_count(), 1);
}

// Whichever end goes last frees the channel, and only after its own unlock: a sender that
// went last unlocked a mutex it had just freed (a write into freed memory that only
// ThreadSanitizer reports). Both orders, and the job's order on a thread of its own.
TEST(JobChannel, TheEndThatGoesLastFreesTheChannelAfterItsUnlock) {
    for (const bool sender_last : {true, false}) {
        SCOPED_TRACE(sender_last ? "sender last" : "receiver last");
        Channel<std::vector<int>> ch;
        // The message stays untaken, so whichever end goes last has something to destroy along
        // with the channel.
        EXPECT_TRUE(ch.sender.send({1, 2}));
        // Both ends are moved out of the Channel so that the scopes below decide the order in
        // which they go, not the order of its members.
        Sender<std::vector<int>> tx = std::move(ch.sender);
        Receiver<std::vector<int>> rx = std::move(ch.receiver);
        if (sender_last) {
            { Receiver<std::vector<int>> gone = std::move(rx); }
            { Sender<std::vector<int>> gone = std::move(tx); }
        } else {
            { Sender<std::vector<int>> gone = std::move(tx); }
            { Receiver<std::vector<int>> gone = std::move(rx); }
        }
    }
    // Neither order is forced here. Twenty rounds give the two threads a chance to finish either
    // way round, and the send may succeed or fail, so its result is not checked.
    for (int round = 0; round < 20; ++round) {
        Channel<int> ch;
        std::thread job([tx = std::move(ch.sender)]() mutable { tx.send(1); });
        { Receiver<int> gone = std::move(ch.receiver); }  // the frame took it, or the window closed
        job.join();
    }
}

TEST(JobChannel, WorksAcrossThreadsWithoutWaiting) {
    Channel<int> ch;
    std::mutex m;
    std::condition_variable cv;
    // The flag keeps the sender back until the first poll has been made, so that poll finds the
    // channel empty by design and not by luck. It also covers a notify that comes before the
    // thread waits: the predicate then sees true and does not block.
    bool go = false;
    // The thread owns the sender, so the channel closes when the thread's closure is destroyed.
    // That is what the last poll of the test finds.
    std::thread t([&, tx = std::move(ch.sender)]() mutable {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
        tx.send(42);
    });
    EXPECT_TRUE(ch.receiver.try_recv().empty()) << "the poll does not wait for the sender";
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    t.join();
    Received<int> got = ch.receiver.try_recv();
    ASSERT_TRUE(got.value);
    EXPECT_EQ(*got.value, 42);
    EXPECT_TRUE(ch.receiver.try_recv().closed);
}

// ---------------------------------------------------------------------------------------
// Starting jobs

TEST_F(JobsFixture, AThrowingJobClosesItsChannelEmptyOnARealThread) {
    JobServices s = fakes(false);
    s.start_thread = &start_detached_thread;
    // An exception that left a detached thread would end the whole program, so getting past this
    // job is part of the test. The sender then goes without a message, which the receiver sees as
    // closed with no value.
    s.fetch_elevation_grid = [](double, double, float, const GeoSources&) -> Result<HeightGrid> {
        throw std::runtime_error("bug");
    };
    use(std::move(s));
    set_terrain_source(app, real_place(45.0), false);
    ASSERT_TRUE(app.area_rx);
    Received<AreaLoadResult> got;
    // The loop ends at the first poll that is not empty. If the time runs out instead, got is
    // still empty and the check for closed fails, so a hung job is reported and does not hang the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((got = app.area_rx->try_recv()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(got.value);
}

TEST_F(JobsFixture, AJobWhoseReceiverWentEndsNormallyAndAsksForNoFrame) {
    use(fakes(true));
    install_height_grid(app, level_grid(9, 1.0f));
    start_shaping_job(app);
    ASSERT_EQ(held->tasks.size(), 1u);
    // The job has been started but not run, so its result will find nobody to take it.
    app.shape_rx.reset();
    // Counted after the start, so that a request made by the job itself would show.
    const int frames = host.repaint_requests();
    held->run(0);
    EXPECT_EQ(host.repaint_requests(), frames);

    Channel<AreaLoadResult> ch;
    // Assigning a default receiver destroys the old one, which abandons the load without going
    // through the App.
    ch.receiver = Receiver<AreaLoadResult>{};
    EXPECT_NO_THROW(load_area_job(AreaRequest{LatLon{1.0, 2.0}, 100.0f, true, real_place(1.0)}, GeoSources{},
                                  app.services, std::move(ch.sender)));
    EXPECT_EQ(log->road_imports, 1) << "the job ran to its end";
}

TEST(AreaLoadJob, AnAbandonedLoadGivesUpItsDownloads) {
    test::TempDir cache;
    test::SilentPort hanging;  // a store that takes the requests and never answers
    GeoSources sources;
    sources.elevation_url = hanging.url("/");
    sources.roads_url = hanging.url("");
    sources.cache_dir = cache.path();
    sources.http.pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                           std::chrono::milliseconds(0)};
    // Ten minutes is far beyond the 60 seconds waited below, so a job that ends in time ended
    // because its receiver went and not because a request ran out of time.
    sources.http.timeout = std::chrono::minutes(10);
    Channel<AreaLoadResult> ch;
    // Written by the job's thread and read by this one, hence atomic.
    std::atomic<bool> ended{false};
    std::thread job([&] {
        load_area_job(AreaRequest{LatLon{45.0, 9.0}, 500.0f, true, real_place(45.0)}, sources,
                      std::make_shared<const JobServices>(real_job_services()), std::move(ch.sender));
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the downloads are out
    ASSERT_FALSE(ended.load());
    ch.receiver = Receiver<AreaLoadResult>{};  // what choosing another area does to the old one
    // Far above a loaded machine's need, far below the downloads' ten minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended.load()) << "it would keep six downloads going for a minute beside the new load";
    // Needed even after a missed deadline, because the job's closure refers to locals of this
    // test.
    job.join();
}

TEST_F(JobsFixture, ARefusedThreadIsThatJobsFailureAndTheNextStartWorks) {
    JobServices refusing = fakes(false);
    // Throws the kind of exception std::thread throws when the system has no thread to give.
    refusing.start_thread = [](JobTask) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    const std::string message =
        "failed to spawn thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message();
    // Gives the document something to lose: the comparison with before shows that a refused start
    // leaves the user's work alone.
    app.doc.meta.name = "Unsaved work";
    const Doc before = clone_doc(app.doc);
    // One kind of job: how to start it, whether its receiver is set, and what else must hold after
    // the refused start. The lambdas refer to the App of the fixture and to the message above.
    struct Row {
        const char* name;
        std::function<void()> start;
        std::function<bool()> pending;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {"area load", [&] { set_terrain_source(app, real_place(45.0), true); }, [&] { return app.area_rx.has_value(); },
         [&] {
             ASSERT_TRUE(app.failed_area) << "Retry offered; no reload by itself every frame";
             EXPECT_TRUE(app.failed_area->with_roads);
         }},
        {"terrain shaping", [&] { start_shaping_job(app); }, [&] { return app.shape_rx.has_value(); },
         [&] { EXPECT_TRUE(app.terrain_dirty) << "still to be shaped"; }},
        {"test drive", [&] { start_test_drive(app, host); }, [&] { return app.drive_prep_rx.has_value(); }, [] {}},
        {"export", [&] { start_export_job(app, "out", false); }, [&] { return app.export_rx.has_value(); },
         [&] { EXPECT_EQ(app.export_error, message); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        use(refusing);
        // A known text, so that a start that failed to report anything would be noticed.
        app.status = "before";
        app.export_error.reset();
        row.start();
        EXPECT_EQ(app.status, message);
        EXPECT_FALSE(row.pending()) << "no receiver kept";
        row.check();
        EXPECT_EQ(app.doc, before);

        // The second start uses held tasks, so one task in the list shows that the job really went
        // out and that the refused attempt left nothing in its way.
        use(fakes(true));
        row.start();
        EXPECT_TRUE(row.pending()) << "the next start works";
        EXPECT_EQ(held->tasks.size(), 1u);
        // Clears the tasks and the receivers so that the next row begins with nothing pending. A
        // drive preparation left pending, for one, would make a later start do nothing.
        held->tasks.clear();
        app.shape_rx.reset();
        app.area_rx.reset();
        app.drive_prep_rx.reset();
        app.export_rx.reset();
    }
}

// ---------------------------------------------------------------------------------------
// Area loads

TEST_F(JobsFixture, ASecondPlaceReplacesTheFirstLoad) {
    use(fakes(true));
    set_terrain_source(app, real_place(10.0), false);
    set_terrain_source(app, real_place(20.0), false);
    ASSERT_EQ(held->tasks.size(), 2u);
    // Run in reverse, so the newer answer is already waiting when the older job finishes.
    held->run(1);
    held->run(0);  // the first answer comes last and is thrown away
    AreaLoadResult r = take(app.area_rx);
    ASSERT_TRUE(r.ok());
    // The fake returns the latitude as the height, so 20 identifies the second request.
    EXPECT_EQ(r->heights.data.at(0), 20.0f);
    EXPECT_TRUE(terrain_sources_equal(r->source, real_place(20.0)));
    EXPECT_FALSE(r->roads) << "not asked for";
    EXPECT_TRUE(app.area_rx->try_recv().closed);
    EXPECT_TRUE(std::holds_alternative<TerrainFlat>(app.loaded_terrain)) << "changes only when the answer is taken";
    EXPECT_EQ(log->road_imports, 0);
}

TEST_F(JobsFixture, FlatDuringALoadInstallsAtOnce) {
    use(fakes(true));
    // Set here and again before the flat terrain is chosen, because both kinds of source have to
    // clear it and the first call would otherwise hide the second.
    app.failed_area = AreaLoadRequest{real_place(1.0), true};
    set_terrain_source(app, real_place(10.0), true);
    EXPECT_FALSE(app.failed_area) << "cleared by a real place";
    EXPECT_TRUE(app.area_request.with_roads);
    // Roads, picks and the road tool belong to the old area. They are filled in so that their
    // being emptied can be seen.
    app.area_roads.resize(2);
    app.picked_roads = {1};
    app.tool = Tool::PickRoads;
    app.failed_area = AreaLoadRequest{real_place(1.0), true};
    const std::uint64_t generation = app.shape_generation;
    // Holding the old grid keeps its address in use, so the new grid cannot land on the same one
    // and pass for it.
    const auto old_base = app.base_terrain;

    set_terrain_source(app, TerrainFlat{}, false);
    EXPECT_FALSE(app.area_rx) << "the load is abandoned";
    EXPECT_FALSE(app.failed_area) << "cleared by the flat terrain";
    // Exactly one step: the terrain is installed once, and at once, without a job.
    EXPECT_EQ(app.shape_generation, generation + 1);
    EXPECT_NE(app.base_terrain, old_base);
    EXPECT_EQ(*app.base_terrain, flat_terrain());
    EXPECT_TRUE(app.terrain_dirty);
    EXPECT_TRUE(app.area_roads.empty());
    EXPECT_TRUE(app.picked_roads.empty());
    EXPECT_EQ(app.tool, Tool::Select);
    EXPECT_TRUE(std::holds_alternative<TerrainFlat>(app.loaded_terrain));
    held->run(0);  // the abandoned load finishes into nothing
    EXPECT_EQ(app.shape_generation, generation + 1);
}

TEST_F(JobsFixture, AreaLoadAnswersEachStep) {
    use(fakes(false));
    struct Row {
        const char* name;
        float size_m;
        bool with_roads;
        bool roads_fail;
        std::optional<std::string> error;
        int road_imports;
    };
    // The heights are fetched first, so a failing elevation leaves the road count at 0, while
    // failing roads have been asked for once and the heights already loaded are given up. The size
    // of -1 is what makes the elevation fake fail.
    const std::vector<Row> rows = {
        {"heights only", 500.0f, false, false, std::nullopt, 0},
        {"heights and roads", 500.0f, true, false, std::nullopt, 1},
        {"elevation fails", -1.0f, true, false, "no such area", 0},
        {"roads fail: the heights are dropped", 500.0f, true, true, "Could not download road tile 14/1/2: 404", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobServices s = fakes(false);
        if (row.roads_fail) {
            s.import_osm_roads = [seen = log](double, double, float, const GeoSources&) -> Result<std::vector<OsmRoad>> {
                ++seen->road_imports;
                return Error{"Could not download road tile 14/1/2: 404"};
            };
        }
        // The log is shared by the rows, so the count starts again for each.
        log->road_imports = 0;
        Channel<AreaLoadResult> ch;
        const TerrainSrc source = real_place(3.0, row.size_m);
        load_area_job(AreaRequest{LatLon{3.0, 9.0}, row.size_m, row.with_roads, source}, GeoSources{},
                      std::make_shared<const JobServices>(std::move(s)), std::move(ch.sender));
        Received<AreaLoadResult> got = ch.receiver.try_recv();
        ASSERT_TRUE(got.value);
        EXPECT_EQ(log->road_imports, row.road_imports);
        if (row.error) {
            ASSERT_FALSE(got.value->ok());
            EXPECT_EQ(got.value->error(), *row.error);
        } else {
            ASSERT_TRUE(got.value->ok());
            // Latitude 3 comes back as a height of 3 in the fake's grid of 5 by 5.
            EXPECT_EQ((*got.value)->heights, level_grid(5, 3.0f));
            EXPECT_EQ((*got.value)->roads.has_value(), row.with_roads);
            EXPECT_TRUE(terrain_sources_equal((*got.value)->source, source));
        }
        EXPECT_TRUE(ch.receiver.try_recv().closed) << "one message";
    }
}

TEST(AreaRoadsFromOsm, PiecesInsideTheSquareKeepTheWholeRoad) {
    // The square of side 100 and a road around its middle:
    //   (-60,-40) ------------ (60,-40)
    //        |   +----------+   |
    //            |  square  |   |
    //        |   +----------+   |
    //   (-60, 40) ------------ (60, 40)     only the two long sides pass through it
    const std::vector<Vec2> loop = {{-60.0f, -40.0f}, {60.0f, -40.0f}, {60.0f, 40.0f}, {-60.0f, 40.0f}};
    // The square runs from -50 to 50. The loop's short side lies at x = 60, outside it, so the
    // road falls into two pieces, and the track from x = 70 to 90 gives none.
    const std::vector<OsmRoad> roads = {
        OsmRoad{"secondary", loop},
        OsmRoad{"track", {Vec2{70.0f, 0.0f}, Vec2{90.0f, 10.0f}}},  // wholly outside
    };
    const std::vector<AreaRoad> got = area_roads_from_osm(roads, 100.0f);
    ASSERT_EQ(got.size(), 2u);
    for (const AreaRoad& r : got) {
        EXPECT_EQ(r.road_class, "secondary");
        // Both pieces carry the points of the whole road; what lies within the square is kept
        // apart in inside.
        EXPECT_EQ(r.points, loop);
        ASSERT_GE(r.inside.size(), 2u);
        for (const Vec2& p : r.inside) {
            EXPECT_LE(std::abs(p.x), 50.0f);
        }
    }
    // The side at z = -40 is cut at x = -50 and x = 50. The pieces keep the direction of the road,
    // so the second one, on the way back, begins at x = 50.
    EXPECT_EQ(got[0].inside.front(), (Vec2{-50.0f, -40.0f}));
    EXPECT_EQ(got[0].inside.back(), (Vec2{50.0f, -40.0f}));
    EXPECT_EQ(got[1].inside.front(), (Vec2{50.0f, 40.0f}));
    EXPECT_EQ(got[1].inside.back(), (Vec2{-50.0f, 40.0f}));
    EXPECT_TRUE(area_roads_from_osm(std::span(roads).subspan(1), 100.0f).empty());
}

// ---------------------------------------------------------------------------------------
// Terrain shaping

TEST_F(JobsFixture, AShapingJobKeepsTheGenerationItStartedWith) {
    use(fakes(true));
    install_height_grid(app, level_grid(9, 2.0f));
    const std::uint64_t started = app.shape_generation;
    // Set by hand so that its being cleared by the start is seen, and not merely left as it was.
    app.terrain_dirty = true;
    start_shaping_job(app);
    EXPECT_FALSE(app.terrain_dirty);
    // New terrain while the job waits: it moves the generation on and asks for another shaping,
    // which is how the pending result becomes out of date.
    install_height_grid(app, level_grid(9, 5.0f));
    EXPECT_EQ(app.shape_generation, started + 1);
    EXPECT_TRUE(app.terrain_dirty);
    const int frames = host.repaint_requests();
    held->run(0);
    EXPECT_EQ(host.repaint_requests(), frames + 1) << "a delivered result asks for a frame";

    ShapeResult r = take(app.shape_rx);
    // The old number travels with the result, so whoever takes it can tell that it belongs to
    // terrain since replaced.
    EXPECT_EQ(r.generation, started);
    EXPECT_TRUE(r.terrain_item.grid);
    EXPECT_TRUE(std::holds_alternative<MultilayerMaterial>(r.terrain_item.material));
    // One vertex for each height sample: 9 x 9 = 81.
    EXPECT_EQ(r.terrain_item.mesh->vertices.size(), 81u);
    EXPECT_EQ(r.terrain_item.mesh->vertices.at(0).pos.y, 2.0f) << "built on the terrain it was given";
    EXPECT_FALSE(r.terrain_item.range);
    EXPECT_EQ(r.terrain_item.opacity, 1.0f);
    EXPECT_TRUE(r.scenery_items.empty()) << "no trees asked for";
}

// Rolling ground under a banked loop and a road across it, carried over it by a bridge:
// cuts, embankments and a deck; ground paint of another grid's shape and a density layer
// that stands more trees than the cap allows.
ShapeJobInput busy_shaping_input() {
    ShapeJobInput in;
    HeightGrid g;
    g.origin = {-600.0f, -600.0f};
    g.spacing = 4.0f;
    // 300 steps of 4 cover 1200, from -600 to 600, on both axes.
    g.nx = g.nz = 301;
    for (std::uint64_t row = 0; row < g.nz; ++row) {
        for (std::uint64_t col = 0; col < g.nx; ++col) {
            const float x = g.origin.x + g.spacing * static_cast<float>(col);
            const float z = g.origin.y + g.spacing * static_cast<float>(row);
            // Samples go row by row along z, with x running fastest. The two waves add up to
            // heights between -16 and 16.
            g.data.push_back(9.0f * std::sin(x / 90.0f) + 7.0f * std::cos(z / 70.0f));
        }
    }
    in.terrain = std::make_shared<const HeightGrid>(std::move(g));

    Doc doc = default_doc();
    Road loop;
    loop.closed = true;
    for (int k = 0; k < 16; ++k) {
        // The step is a sixteenth of a full turn, so 16 points go once around a circle of radius
        // 350. The road is closed, so the first point is not repeated.
        const float a = static_cast<float>(k) * 0.39269908f;
        loop.points.push_back(CtrlPt{{350.0f * std::cos(a), 3.0f, 350.0f * std::sin(a)}, 10.0f, 4.0f, std::nullopt});
    }
    Road across;
    for (const float x : {-560.0f, 0.0f, 560.0f}) across.points.push_back(CtrlPt{{x, 1.0f, 20.0f}, 8.0f, 0.0f, std::nullopt});
    doc.roads = {loop, across};
    // At z = 20 the circle lies at x = sqrt(350 * 350 - 20 * 20), about 349.4, so this is where
    // the two roads cross on the east side. The crossing on the west side gets no bridge.
    doc.bridges = {{{349.0f, 20.0f}, {0.0f, 1.0f}, 5.0f}};
    in.roads = resolve_doc(doc).roads;

    // Covers the same 1200 as the heights but in steps of 8, so paint samples and height samples
    // do not match one to one.
    PaintGrid paint{{-600.0f, -600.0f}, 8.0f, 151, 151, {}};
    for (std::uint64_t i = 0; i < 151 * 151; ++i) {
        // 37 has no factor in common with 256, so v goes through every byte value before it
        // repeats; i = 7 gives 259 % 256 = 3. The first two weights add up to 255 and the other
        // two stay 0.
        const auto v = static_cast<std::uint8_t>(i * 37 % 256);
        paint.data.push_back({v, static_cast<std::uint8_t>(255 - v), 0, 0});
    }
    in.paint = std::make_shared<const PaintGrid>(std::move(paint));
    in.ground = {"grass", "gravel", "sand", "rock"};
    DensityGrid density{{-600.0f, -600.0f}, 10.0f, 121, 121, std::vector<std::uint8_t>(121 * 121, 255)};
    // The first 40 of the 121 rows get a lower density than the rest, so the layer is not the same
    // everywhere.
    for (std::uint64_t i = 0; i < 121 * 40; ++i) density.data[i] = 60;
    in.density = std::make_shared<const DensityGrid>(std::move(density));
    in.trees.per_ha = 120.0f;
    in.trees.seed = 99;
    in.prop_circles = {{100.0f, 100.0f, 6.0f}, {-200.0f, 50.0f, 30.0f}, {0.0f, 20.0f, 3.0f}};
    return in;
}

// Runs the job on the calling thread, so the result is waiting when it returns, and throws if the
// job sent none. The input is taken by value and the pool is set here, so one input can be shaped
// on several pools. The pool is held by plain pointer and has to outlive the call.
ShapeResult shaped_on(ShapeJobInput in, Workers& pool) {
    in.pool = &pool;
    Channel<ShapeResult> channel;
    shape_terrain_job(std::move(in), std::move(channel.sender));
    Received<ShapeResult> got = channel.receiver.try_recv();
    if (!got.value) throw std::logic_error("no shaping result");
    return std::move(*got.value);
}

// Stricter than comparing floats with ==: it tells +0 from -0, and accepts a NaN that matches bit
// for bit. The bytes compared include padding, if the element type has some.
template <class T, class Alloc>
bool same_bytes(const std::vector<T, Alloc>& a, const std::vector<T, Alloc>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The ground painted by hand and the ground painted by slope are cases of their own: each
// shapes three times, and as one case the six shapings took a minute on one core under the
// sanitizers, where the sharded runs now take one each.
using ShapingJob = ::testing::TestWithParam<bool>;

TEST_P(ShapingJob, TheSameResultOnAnyNumberOfHelpers) {
    ShapeJobInput input = busy_shaping_input();
    ASSERT_FALSE(input.roads[0].profile.bridge_lifts.empty()) << "the fixture has its bridge";
    // With no paint grid the ground is painted by slope.
    if (!GetParam()) input.paint = nullptr;
    Workers none(0);
    const ShapeResult alone = shaped_on(input, none);
    // Counts the samples that moved either way, so that the comparisons below are not passed by
    // terrain that shaping left alone.
    std::size_t cut = 0, raised = 0;
    for (std::size_t i = 0; i < alone.shaped->data.size(); ++i) {
        cut += alone.shaped->data[i] < input.terrain->data[i];
        raised += alone.shaped->data[i] > input.terrain->data[i];
    }
    EXPECT_GT(cut, 1000u);
    EXPECT_GT(raised, 1000u);
    ASSERT_FALSE(alone.scenery_items.empty());
    // What the heights were conformed from, for telling whether they are out of date.
    EXPECT_FALSE(alone.shaped_from.owner_before(input.terrain) || input.terrain.owner_before(alone.shaped_from));
    EXPECT_EQ(alone.roads, input.roads);

    // Handed the trees it made as the ones shown, a shaping of the same input shares every
    // tree mesh (the rest of its result is checked beside the others').
    ShapeJobInput again = input;
    again.kept_trees = std::make_shared<const TreeCellItems>(
        TreeCellItems{alone.tree_cells, std::make_shared<const std::vector<SceneItem>>(alone.scenery_items)});
    for (const std::size_t helpers : {1u, 5u}) {
        SCOPED_TRACE(helpers);
        Workers pool(helpers);
        // The pool of five gets the kept trees and the pool of one does not, so reuse is also held
        // to the same bytes as building afresh.
        const ShapeResult spread = shaped_on(helpers == 5 ? again : input, pool);
        if (helpers == 5) {
            // Bounded by both sizes, because they are not compared until further down.
            for (std::size_t k = 0; k < alone.scenery_items.size() && k < spread.scenery_items.size(); ++k) {
                EXPECT_TRUE(spread.scenery_items[k].mesh.same(alone.scenery_items[k].mesh)) << k;
            }
        }
        EXPECT_TRUE(same_bytes(spread.shaped->data, alone.shaped->data));
        EXPECT_TRUE(same_bytes(spread.terrain_item.mesh->vertices, alone.terrain_item.mesh->vertices));
        EXPECT_EQ(spread.terrain_item.mesh->indices, alone.terrain_item.mesh->indices);
        EXPECT_EQ(material_key(spread.terrain_item.material), material_key(alone.terrain_item.material));
        ASSERT_EQ(spread.scenery_items.size(), alone.scenery_items.size());
        for (std::size_t k = 0; k < alone.scenery_items.size(); ++k) {
            const SceneItem& a = alone.scenery_items[k];
            const SceneItem& b = spread.scenery_items[k];
            ASSERT_TRUE(same_bytes(b.mesh->vertices, a.mesh->vertices)) << k;
            ASSERT_EQ(b.mesh->indices, a.mesh->indices) << k;
            ASSERT_EQ(material_key(b.material), material_key(a.material)) << k;
            ASSERT_EQ(b.range, a.range) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ground, ShapingJob, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "Painted" : "PaintedBySlope";
                         });

// Tree items handed the last cells build the same items as without them, and share the
// meshes of the cells whose trees stayed where they were. The across road moved 6 m at its
// east end moves the trees along it; past the cap, the thinning of a few others everywhere
// changes too. A kept list whose counts do not add up to its items is not used.
TEST(ShapingTrees, KeptCellsGiveTheSameItemsAndShareTheUnchangedOnes) {
    const ShapeJobInput input = busy_shaping_input();
    Workers pool(3);
    // Keeps everything but the roads the same, so a difference between two scatterings comes from
    // the roads alone.
    const auto scatter = [&](std::span<const Road> roads) {
        return scatter_trees(*input.terrain, roads, input.trees, input.density.get(), input.prop_circles, pool);
    };
    const std::vector<TreeInstance> trees = scatter(input.roads);
    std::vector<TreeCellItems::Cell> first_cells;
    // Without a kept list every mesh is built, and first_cells is filled with the record that a
    // later call can reuse.
    std::vector<SceneItem> first_items = tree_scene_items(trees, nullptr, first_cells, pool);
    {
        const std::vector<SceneItem> batched = meshes_to_scene_items(batch_tree_meshes(trees, pool));
        ASSERT_EQ(first_items.size(), batched.size());
        for (std::size_t k = 0; k < batched.size(); ++k) ASSERT_TRUE(first_items[k].mesh == batched[k].mesh) << k;
    }
    const auto kept = std::make_shared<const TreeCellItems>(
        TreeCellItems{first_cells, std::make_shared<const std::vector<SceneItem>>(std::move(first_items))});
    // Sharing is judged by address, not by content. The kept list owns these meshes, so their
    // addresses stay valid and cannot be taken by new ones.
    std::set<const MeshData*> kept_meshes;
    for (const SceneItem& item : *kept->items) kept_meshes.insert(&*item.mesh);
    TreeCellItems miscounted = *kept;
    // The counts now add up to one more than there are items, so they cannot tell which items
    // belong to which cell.
    miscounted.cells.back().items += 1;
    std::vector<Road> moved_roads = input.roads;
    moved_roads[1].points.back().pos.z += 6.0f;
    const std::vector<TreeInstance> moved = scatter(moved_roads);
    // If the scattering had come out the same, the row for the moved road would prove nothing.
    ASSERT_NE(moved, trees);

    const std::vector<SceneItem> moved_fresh = meshes_to_scene_items(batch_tree_meshes(moved, pool));

    struct Row {
        const char* name;
        const std::vector<TreeInstance>& trees;
        const std::vector<SceneItem>& fresh;  // batch_tree_meshes' items of the trees
        std::shared_ptr<const TreeCellItems> kept;
        bool some_shared, all_shared;
    };
    const Row rows[] = {
        {"nothing changed", trees, *kept->items, kept, true, true},
        {"a road moved", moved, moved_fresh, kept, true, false},
        {"kept counts wrong", moved, moved_fresh, std::make_shared<const TreeCellItems>(miscounted), false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<SceneItem>& fresh = row.fresh;
        std::vector<TreeCellItems::Cell> cells;
        const std::vector<SceneItem> reused = tree_scene_items(row.trees, row.kept.get(), cells, pool);
        ASSERT_EQ(reused.size(), fresh.size());
        std::size_t shared = 0;
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            ASSERT_TRUE(same_bytes(reused[k].mesh->vertices, fresh[k].mesh->vertices)) << k;
            ASSERT_EQ(reused[k].mesh->indices, fresh[k].mesh->indices) << k;
            ASSERT_EQ(material_key(reused[k].material), material_key(fresh[k].material)) << k;
            ASSERT_EQ(reused[k].range, fresh[k].range) << k;
            // Adds 1 for a mesh taken over from the kept list and 0 for one built anew.
            shared += kept_meshes.count(&*reused[k].mesh);
        }
        // The cells, as the next call reads them: each one's trees and items, in order.
        const TreeBatchCells by_cell(row.trees);
        ASSERT_EQ(cells.size(), by_cell.cells());
        std::size_t items = 0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            EXPECT_EQ(cells[c].coords, by_cell.cell_coords(c)) << c;
            EXPECT_EQ(cells[c].trees, by_cell.cell_trees(c)) << c;
            EXPECT_EQ(cells[c].items, by_cell.cell_shapes(c).size()) << c;
            items += cells[c].items;
        }
        EXPECT_EQ(items, fresh.size());
        // For the miscounted list the number must be 0: nothing from it is used, not even the
        // cells before the wrong count. For the moved road it must lie between none and all.
        EXPECT_EQ(shared > 0, row.some_shared) << shared;
        EXPECT_EQ(shared == fresh.size(), row.all_shared) << shared << " of " << fresh.size();
    }
}

// The trees, past the cap, the same from the pool as from the plain call.
TEST(ShapingTrees, PastTheCapTheSameFromThePoolAsFromThePlainCall) {
    const ShapeJobInput input = busy_shaping_input();
    Workers pool(5);
    // The overload without a pool gives the reference.
    const std::vector<TreeInstance> plain =
        scatter_trees(*input.terrain, input.roads, input.trees, input.density.get(), input.prop_circles);
    EXPECT_LE(plain.size(), kMaxTrees);
    EXPECT_GT(plain.size(), kMaxTrees * 9 / 10) << "thinned to about the cap";
    EXPECT_EQ(scatter_trees(*input.terrain, input.roads, input.trees, input.density.get(), input.prop_circles, pool),
              plain);
}

TEST_F(JobsFixture, PushSceneKeepsTheTrackListAndItsVersion) {
    const SceneList track = app.scene->track;
    // The starting version is pinned down so that the later check shows the track list passed
    // through the push untouched.
    ASSERT_EQ(track.version, 1u);
    app.terrain_items = next_scene_list({SceneItem{}}, app.terrain_items);
    push_scene_to_renderer(app);
    EXPECT_EQ(app.scene->track.items, track.items);
    EXPECT_EQ(app.scene->track.version, 1u);
    ASSERT_TRUE(app.scene->terrain);
    EXPECT_EQ(app.scene->terrain->version, 1u);
    EXPECT_EQ(app.scene->terrain->items, app.terrain_items->items);
    // No scenery was set, and the push must leave it absent.
    EXPECT_FALSE(app.scene->scenery);
}

TEST(MeshesToSceneItems, OneItemPerBatchWithItsBand) {
    // The second batch has no triangles and still becomes an item, so items and batches keep the
    // same positions.
    std::vector<TreeBatch> batches(2);
    batches[0].mesh.indices = {0, 1, 2};
    batches[0].lod_in = 0.0f;
    batches[0].lod_out = kTreeFullOut;
    batches[1].lod_in = kTreeFullOut;
    batches[1].lod_out = kTreeImpostorOut;
    const std::vector<SceneItem> items = meshes_to_scene_items(batches);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].mesh->indices.size(), 3u);
    ASSERT_TRUE(items[0].range && items[1].range);
    EXPECT_EQ(items[0].range->far_m, kTreeFullOut);
    // The second band begins where the first one ends, so there is no gap in distance between the
    // two.
    EXPECT_EQ(items[1].range->near_m, kTreeFullOut);
    EXPECT_EQ(items[1].range->far_m, kTreeImpostorOut);
    for (const SceneItem& item : items) {
        EXPECT_FALSE(item.grid);
        EXPECT_EQ(item.gloss, 0.0f);
        EXPECT_EQ(item.metalness, 0.0f);
        EXPECT_EQ(item.opacity, 1.0f);
    }
}

// ---------------------------------------------------------------------------------------
// Test drives

TEST_F(JobsFixture, AFailingUserCarComesBackAsTheFailure) {
    use(fakes(false));
    app.car_path = std::filesystem::path("bad.glb");
    const int frames = host.repaint_requests();
    start_test_drive(app, host);
    DrivePrepResult r = take(app.drive_prep_rx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not load car bad.glb: no scene");
    // The car is prepared before the session, so its failure leaves the session unasked for.
    EXPECT_TRUE(log->session_layouts.empty());
    EXPECT_EQ(host.repaint_requests(), frames + 1) << "a failure asks for a frame too";
}

TEST_F(JobsFixture, ASecondDriveReusesTheKeptCar) {
    use(fakes(false));
    app.layout_index = 3;
    start_test_drive(app, host);
    DrivePrepResult first = take(app.drive_prep_rx);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->car);
    EXPECT_EQ(log->car_loads, 1);
    EXPECT_EQ(log->session_layouts, (std::vector<std::uint64_t>{3}));

    app.car = first->car;  // what the frame update keeps
    // The old receiver has to go first, since a start with a preparation pending does nothing.
    app.drive_prep_rx.reset();
    start_test_drive(app, host);
    DrivePrepResult second = take(app.drive_prep_rx);
    ASSERT_TRUE(second.ok());
    // The pointers are compared: it is the very car kept above, not another empty model.
    EXPECT_EQ(second->car, first->car);
    EXPECT_EQ(log->car_loads, 1) << "not loaded again";
}

TEST_F(JobsFixture, APendingPreparationOrARunningDriveStartsNothing) {
    use(fakes(true));
    start_test_drive(app, host);
    start_test_drive(app, host);
    EXPECT_EQ(held->tasks.size(), 1u);
    // The held task stays in the list, so a count still at 1 shows that the running drive stopped
    // the third start.
    app.drive_prep_rx.reset();
    app.drive.emplace();
    start_test_drive(app, host);
    EXPECT_EQ(held->tasks.size(), 1u);
    EXPECT_FALSE(app.drive_prep_rx);
}

// ---------------------------------------------------------------------------------------
// Exports

TEST_F(JobsFixture, AnExportReportsTheVersionItWasStartedWith) {
    use(fakes(true));
    struct Row {
        const char* name;
        std::filesystem::path target;
        bool zip;
        std::string logged;
        std::optional<std::filesystem::path> written;
        // A row sets either written or error; the one that is set decides which checks run.
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"folder", "out", false, "folder out", std::filesystem::path("out") / "my_track", std::nullopt},
        {"zip", "out/t.zip", true, "zip out/t.zip", std::filesystem::path("out/t.zip"), std::nullopt},
        {"failure", "boom", true, "zip boom", std::nullopt, "writing boom: No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The tasks and the log are shared by the rows, and the checks below expect this row's
        // entries alone.
        held->tasks.clear();
        log->exports.clear();
        app.doc.meta.version = "1.1";
        app.status = "before";
        start_export_job(app, row.target, row.zip);
        EXPECT_TRUE(app.status.empty());
        app.doc.meta.version = "1.0";  // an Undo while the export runs
        ASSERT_EQ(held->tasks.size(), 1u);
        held->run(0);
        ExportResult r = take(app.export_rx);
        app.export_rx.reset();
        EXPECT_EQ(log->exports, (std::vector<std::string>{row.logged}));
        if (row.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *row.error);
        } else {
            ASSERT_TRUE(r.ok());
            // The path is the one the exporter answered, so a folder export to out reports
            // out/my_track.
            EXPECT_EQ(r->path, *row.written);
            EXPECT_EQ(r->version, "1.1");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Terrain sources

TEST(TerrainSourcesEqual, ExactFloatsAndTheSameNaN) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    // Sets the lowest bit of the NaN. The exponent bits stay set, so it is still a NaN, but with
    // another bit pattern.
    const float other_nan_f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan_f) | 1u);
    const double nan_d = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        TerrainSrc a, b;
        bool equal;
    };
    // Neither == nor a comparison of bits gives this table alone: == would call a NaN different
    // from itself, and the bits would tell +0 from -0. The latitudes made with nextafter are one
    // step apart, so no tolerance is allowed.
    const std::vector<Row> rows = {
        {"flat and flat", TerrainFlat{}, TerrainFlat{}, true},
        {"flat and real", TerrainFlat{}, real_place(1.0), false},
        {"the same place", real_place(45.5, 1500.0f), real_place(45.5, 1500.0f), true},
        {"another size", real_place(45.5, 1500.0f), real_place(45.5, 1500.5f), false},
        {"another latitude", real_place(45.5), real_place(std::nextafter(45.5, 46.0)), false},
        {"the same NaN size", real_place(1.0, nan_f), real_place(1.0, nan_f), true},
        {"another NaN size", real_place(1.0, nan_f), real_place(1.0, other_nan_f), false},
        {"NaN and a number", real_place(1.0, nan_f), real_place(1.0, 500.0f), false},
        {"the same NaN latitude", real_place(nan_d), real_place(nan_d), true},
        {"+0 and -0", real_place(0.0), real_place(-0.0), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(terrain_sources_equal(row.a, row.b), row.equal);
        // Swapped, because the answer must not depend on the order of the two sources.
        EXPECT_EQ(terrain_sources_equal(row.b, row.a), row.equal);
    }
}

}  // namespace
}  // namespace korvath
