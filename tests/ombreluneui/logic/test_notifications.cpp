// Delivery of notifications: the synchronous walk of Observable and the Model's queued subjects,
// which always arrive later, on the thread that runs the event loop, in the order posted. The key
// database plays no part here; an in-memory one stands in for it.
#include "MemoryConfig.h"
#include "Model.h"
#include "Observable.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vexmor::obpyx;
using vexmor::obpyx::test::MemoryConfig;
using vexmor::obpyx::test::PumpEvents;
using vexmor::obpyx::test::PumpUntil;

namespace {

// One recorded Notify call: who was called, with what subject and arguments, and on which thread.
// Tests can then check order, payload and the delivering thread from one log.
struct Call {
    std::string observer;
    Subject subject;
    std::vector<std::string> args;
    std::thread::id thread;
};

// Records every call into a log shared by all observers of a test; runs an optional action
// after recording (to add, remove or destroy observers in the middle of a walk).
class Recorder : public IObserver<Subject> {
public:
    // log_ is a reference, so the vector must outlive every Recorder writing to it. Each test
    // declares the log before its recorders, so the log is destroyed last.
    Recorder(std::string name, std::vector<Call>& log) : name_(std::move(name)), log_(log) {}
    // The call is logged before action runs, so an observer that changes the list still appears in
    // this walk. For example, b removing itself shows as {"a", "b", "c"} first.
    void Notify(Subject subject, const std::vector<std::string>& args) override {
        log_.push_back({name_, subject, args, std::this_thread::get_id()});
        if (action) action();
    }
    // Empty unless a test sets it. Tests that call it more than once guard it with a flag or a log
    // size, so the change happens only once.
    std::function<void()> action;

private:
    std::string name_;
    std::vector<Call>& log_;
};

// An observable that can send with arguments, as the 'open file' server does.
class Sender : public Observable<Subject> {
public:
    // Forwards to NotifyObservers with arguments. The plain Notify used elsewhere delivers an
    // empty argument list, as the first test checks.
    void NotifyWith(Subject subject, const std::vector<std::string>& args) { NotifyObservers(subject, args); }
};

// Flattens the log to observer names in call order, so a whole walk compares against one Strings
// literal.
std::vector<std::string> Names(const std::vector<Call>& log) {
    std::vector<std::string> names;
    for (const Call& call : log) names.push_back(call.observer);
    return names;
}

using Strings = std::vector<std::string>;

}  // namespace

// Registration order b, a, c is not name order, so {"b", "a", "c"} proves the walk follows the
// list. The thread check shows the calls happen inside Notify itself.
TEST(ObservableTest, CallsObserversSynchronouslyInRegistrationOrderWithTheArguments) {
    std::vector<Call> log;
    Recorder a("a", log), b("b", log), c("c", log);
    Sender sender;
    sender.AddObserver(&b);
    sender.AddObserver(&a);
    sender.AddObserver(&c);

    sender.Notify(Subject::ShowAbout);
    ASSERT_EQ(Names(log), (Strings{"b", "a", "c"}));
    for (const Call& call : log) {
        EXPECT_EQ(call.subject, Subject::ShowAbout);
        EXPECT_TRUE(call.args.empty());
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }

    log.clear();
    sender.NotifyWith(Subject::OpenFileRequest, {"/home/u/ä.qelvox"});
    // Three entries mean every observer got the call; only the first one's arguments are
    // inspected.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].args, (Strings{"/home/u/ä.qelvox"}));
}

TEST(ObservableTest, DuplicatesAreKeptAndRemoveTakesTheFirstEntryOnly) {
    std::vector<Call> log;
    Recorder a("a", log), b("b", log);
    Sender sender;
    sender.AddObserver(&a);
    sender.AddObserver(&b);
    // a is now on the list twice and is called once per entry.
    sender.AddObserver(&a);
    sender.Notify(Subject::Quit);
    EXPECT_EQ(Names(log), (Strings{"a", "b", "a"}));

    log.clear();
    // Only the first a entry goes, so the list becomes b, a rather than b.
    sender.RemoveObserver(&a);
    sender.Notify(Subject::Quit);
    EXPECT_EQ(Names(log), (Strings{"b", "a"}));

    log.clear();
    Recorder absent("absent", log);
    sender.RemoveObserver(&absent);  // nothing happens
    sender.RemoveObserver(&a);
    sender.RemoveObserver(&b);
    sender.Notify(Subject::Quit);
    // With the list emptied, Notify calls nothing.
    EXPECT_TRUE(log.empty());
}

// Changes of the list during a walk: each row lets the first observer change the list, then
// gives who is called during that walk and during the next one.
TEST(ObservableTest, ChangesDuringAWalkTakeEffectForTheNextOne) {
    // Each row has a trace name, a change that a runs once during the first walk, and the names
    // expected in the first and second walks.
    struct Case {
        const char* name;
        std::function<void(Sender&, Recorder& b, Recorder& c, Recorder& late)> change;
        Strings firstWalk;
        Strings secondWalk;
    };
    const std::vector<Case> cases = {
        {"added observer waits for the next walk",
         [](Sender& s, Recorder&, Recorder&, Recorder& late) { s.AddObserver(&late); },
         {"a", "b", "c"}, {"a", "b", "c", "late"}},
        {"removed observer is not called afterwards",
         [](Sender& s, Recorder&, Recorder& c, Recorder&) { s.RemoveObserver(&c); },
         {"a", "b"}, {"a", "b"}},
        {"removing one and adding another",
         [](Sender& s, Recorder& b, Recorder&, Recorder& late) {
             s.RemoveObserver(&b);
             s.AddObserver(&late);
         },
         {"a", "c"}, {"a", "c", "late"}},
    };
    // Every row builds a fresh log, recorders and sender, so no row sees another's list.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<Call> log;
        Recorder a("a", log), b("b", log), c("c", log), late("late", log);
        Sender sender;
        sender.AddObserver(&a);
        sender.AddObserver(&b);
        sender.AddObserver(&c);
        bool changed = false;
        // a is called in both walks. Without the changed flag, the second walk would apply the
        // change again, for instance adding late a second time.
        a.action = [&] {
            if (changed) return;
            changed = true;
            row.change(sender, b, c, late);
        };
        // In the third row b is removed before its turn and late is added, giving {"a", "c"} now
        // and {"a", "c", "late"} next.
        sender.Notify(Subject::ShowCryptView);
        EXPECT_EQ(Names(log), row.firstWalk);
        log.clear();
        sender.Notify(Subject::ShowCryptView);
        EXPECT_EQ(Names(log), row.secondWalk);
    }
}

TEST(ObservableTest, AnObserverDestroyedDuringTheWalkIsNotCalled) {
    std::vector<Call> log;
    Recorder a("a", log);
    // doomed is heap-allocated so a can delete it mid-walk, while it still sits between a and c on
    // the list.
    auto doomed = std::make_unique<Recorder>("doomed", log);
    Recorder c("c", log);
    Sender sender;
    sender.AddObserver(&a);
    sender.AddObserver(doomed.get());
    sender.AddObserver(&c);
    // As a dialog does when the Controller closes it: it leaves the list in its destructor.
    a.action = [&] {
        if (!doomed) return;
        sender.RemoveObserver(doomed.get());
        // Removal comes before destruction. The walk must skip the freed object and still reach c.
        doomed.reset();
    };
    sender.Notify(Subject::CloseKeyList);
    EXPECT_EQ(Names(log), (Strings{"a", "c"}));
}

// A dialog destroyed during a walk and a new one built at the same address and registered in the
// same walk: the new one is an added observer and waits for the next walk.
TEST(ObservableTest, ANewObserverAtTheAddressOfARemovedOneWaitsForTheNextWalk) {
    std::vector<Call> log;
    // Raw storage lets the replacement Recorder occupy exactly the old one's address. The Sender
    // cannot tell the two apart by pointer.
    alignas(Recorder) unsigned char storage[sizeof(Recorder)];
    Recorder a("a", log), c("c", log);
    // An object built by placement new must be ended by an explicit destructor call, as the
    // cleanup at the end does.
    Recorder* slot = new (storage) Recorder("old", log);
    Sender sender;
    sender.AddObserver(&a);
    sender.AddObserver(slot);
    sender.AddObserver(&c);
    bool replaced = false;
    a.action = [&] {
        if (replaced) return;
        replaced = true;
        // The steps run in order: leave the list, destroy, build "new" at the same address,
        // register. "new" is still not called in this walk, although its pointer equals one that
        // was on the list when the walk began.
        sender.RemoveObserver(slot);
        slot->~Recorder();
        slot = new (storage) Recorder("new", log);
        sender.AddObserver(slot);
    };
    sender.Notify(Subject::ShowKeyList);
    EXPECT_EQ(Names(log), (Strings{"a", "c"}));
    log.clear();
    sender.Notify(Subject::ShowKeyList);
    EXPECT_EQ(Names(log), (Strings{"a", "c", "new"}));
    // Unregister before destroying, since the plain array has no destructor that would end the
    // Recorder.
    sender.RemoveObserver(slot);
    slot->~Recorder();
}

TEST(ObservableTest, AnObserverMayRemoveItselfDuringTheWalk) {
    std::vector<Call> log;
    Recorder a("a", log), b("b", log), c("c", log);
    Sender sender;
    sender.AddObserver(&a);
    sender.AddObserver(&b);
    sender.AddObserver(&c);
    // b removes itself inside its own Notify. The walk still reaches c, and b is absent from the
    // next walk.
    b.action = [&] { sender.RemoveObserver(&b); };
    sender.Notify(Subject::Quit);
    EXPECT_EQ(Names(log), (Strings{"a", "b", "c"}));
    log.clear();
    sender.Notify(Subject::Quit);
    EXPECT_EQ(Names(log), (Strings{"a", "c"}));
}

// Each test gets a fresh Model over an in-memory config, with the keys already loaded.
class ModelNotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains queued events for 5 ms, so a subject posted by an earlier test cannot reach this
        // test's observers.
        PumpEvents(5);  // nothing left over from an earlier test
        model_ = std::make_unique<Model>(&config_, nullptr);
        model_->LoadKeys();
    }
    // The Model is destroyed here, while config_ still exists.
    void TearDown() override { model_.reset(); }

    MemoryConfig config_;
    std::unique_ptr<Model> model_;
};

TEST_F(ModelNotificationTest, ClassIsRegisteredAsAnAbstractEventHandler) {
    const wxClassInfo* info = model_->GetClassInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetClassName(), wxString("Model"));
    // A single base class, wxEvtHandler, and IsDynamic false: wx's class info has no constructor
    // to create a Model on its own.
    EXPECT_EQ(info->GetBaseClass1(), wxCLASSINFO(wxEvtHandler));
    EXPECT_EQ(info->GetBaseClass2(), nullptr);
    EXPECT_FALSE(info->IsDynamic());
    EXPECT_TRUE(model_->IsKindOf(wxCLASSINFO(wxEvtHandler)));
    EXPECT_STREQ(kUniqueMarker, ":#:");
}

TEST_F(ModelNotificationTest, APostedSubjectArrivesLaterAsACommandEvent) {
    std::vector<Call> log;
    Recorder observer("o", log);
    model_->AddObserver(&observer);
    int eventInt = -1;
    int eventId = 0;
    bool isCommand = false;
    // wx runs this dynamically bound handler before the static event table. Skip lets the event
    // continue to the Model's table entry, which reaches the observers.
    model_->Bind(wxEventTypeTag<wxEvent>(EVT_MODEL_SUBJECT), [&](wxEvent& event) {
        auto* command = dynamic_cast<wxCommandEvent*>(&event);
        isCommand = command != nullptr;
        if (command) eventInt = command->GetInt();
        eventId = event.GetId();
        event.Skip();  // the Model's own table entry still runs
    });

    model_->PostNotification(Subject::KeyListChanged);
    // Nothing has arrived yet, because delivery waits for the event loop.
    EXPECT_TRUE(log.empty()) << "delivered during the call that posted it";
    ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
    // Keeps pumping after the first delivery, so a duplicate would show up in the log size.
    PumpEvents(20);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].subject, Subject::KeyListChanged);
    EXPECT_TRUE(log[0].args.empty());
    EXPECT_TRUE(isCommand);
    EXPECT_EQ(eventInt, 5);
    EXPECT_EQ(eventId, wxID_ANY);
}

TEST_F(ModelNotificationTest, SubjectsArriveInTheOrderPostedToEveryObserverInOrder) {
    std::vector<Call> log;
    Recorder controller("controller", log), window("window", log);
    model_->AddObserver(&controller);
    model_->AddObserver(&window);
    const std::vector<Subject> posted = {Subject::ShowCryptView, Subject::KeyListChanged, Subject::ProcessingFinished,
                                         Subject::EncryptionStateError, Subject::OpenFile};
    for (Subject s : posted) model_->PostNotification(s);
    // Five subjects times two observers gives ten entries.
    ASSERT_TRUE(PumpUntil([&] { return log.size() == posted.size() * 2; }));
    // Even indexes are controller and odd are window. Each subject reaches both observers in
    // registration order before the next subject starts.
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(log[2 * i].observer, "controller");
        EXPECT_EQ(log[2 * i].subject, posted[i]);
        EXPECT_EQ(log[2 * i + 1].observer, "window");
        EXPECT_EQ(log[2 * i + 1].subject, posted[i]);
    }
}

TEST_F(ModelNotificationTest, SubjectsPostedFromWorkersArriveOnTheEventLoopThreadInOrder) {
    std::vector<Call> log;
    Recorder observer("o", log);
    model_->AddObserver(&observer);
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            // Odd i posts KeyListChanged and even i posts ProcessingFinished; the check below uses
            // the same rule.
            model_->PostNotification(i % 2 ? Subject::KeyListChanged : Subject::ProcessingFinished);
        }
    });
    // Joining first queues all 50 before any pumping, so the test checks order and thread, not
    // concurrent delivery.
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return log.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(log[i].subject, i % 2 ? Subject::KeyListChanged : Subject::ProcessingFinished) << i;
        // Delivery happens on the thread running PumpUntil, the test's own thread, not the worker.
        EXPECT_EQ(log[i].thread, std::this_thread::get_id());
    }
}

// The Controller builds the main window while it handles ShowCryptView, and the window registers
// itself with the Model in its constructor: it first hears the next subject.
TEST_F(ModelNotificationTest, AnObserverAddedDuringDeliveryFirstHearsTheNextSubject) {
    std::vector<Call> log;
    Recorder controller("controller", log), window("window", log);
    model_->AddObserver(&controller);
    controller.action = [&] {
        // The log size is 1 only while the controller handles ShowCryptView, so window is added
        // once, during that delivery.
        if (log.size() == 1) model_->AddObserver(&window);
    };
    model_->PostNotification(Subject::ShowCryptView);
    model_->PostNotification(Subject::KeyListChanged);
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 3; }));
    PumpEvents(20);
    // controller hears both subjects, while window hears only KeyListChanged.
    ASSERT_EQ(Names(log), (Strings{"controller", "controller", "window"}));
    EXPECT_EQ(log[2].subject, Subject::KeyListChanged);
}

TEST_F(ModelNotificationTest, AnObserverRemovedDuringDeliveryIsNotCalled) {
    std::vector<Call> log;
    Recorder controller("controller", log);
    auto dialog = std::make_unique<Recorder>("dialog", log);
    Recorder window("window", log);
    model_->AddObserver(&controller);
    model_->AddObserver(dialog.get());
    model_->AddObserver(&window);
    // During ProcessingFinished the controller removes and deletes the dialog. window, registered
    // after it, must still be called.
    controller.action = [&] {
        if (!dialog) return;
        model_->RemoveObserver(dialog.get());
        dialog.reset();
    };
    model_->PostNotification(Subject::ProcessingFinished);
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 2; }));
    PumpEvents(20);
    EXPECT_EQ(Names(log), (Strings{"controller", "window"}));
}

// A handler that runs a nested event loop (a message box) gets the queued subjects delivered
// inside it; the walk that is still on the stack goes on unharmed afterwards.
TEST_F(ModelNotificationTest, DeliveryInsideANestedLoopKeepsTheOuterWalkValid) {
    std::vector<Call> log;
    Recorder controller("controller", log), window("window", log), late("late", log);
    model_->AddObserver(&controller);
    model_->AddObserver(&window);
    controller.action = [&] {
        // Acts only on the first call. Nested deliveries call the controller again with a larger
        // log and return here.
        if (log.size() != 1) return;
        model_->PostNotification(Subject::KeyListChanged);
        model_->AddObserver(&late);
        // Trace: controller gets ShowCryptView. Then, inside this loop, controller, window and
        // late get KeyListChanged. Finally the outer walk resumes and window gets ShowCryptView.
        // late, added during the outer walk, never hears ShowCryptView.
        PumpUntil([&] { return log.size() >= 4; }, 2000);  // the nested loop
    };
    model_->PostNotification(Subject::ShowCryptView);
    ASSERT_TRUE(PumpUntil([&] { return log.size() >= 5; }));
    PumpEvents(20);
    EXPECT_EQ(Names(log), (Strings{"controller", "controller", "window", "late", "window"}));
    EXPECT_EQ(log[1].subject, Subject::KeyListChanged);
    EXPECT_EQ(log[4].subject, Subject::ShowCryptView);
}

TEST_F(ModelNotificationTest, SetResultStoresTheResultAndKeepsAnEarlierPathWhenNoneIsGiven) {
    std::vector<Call> log;
    Recorder observer("o", log);
    model_->AddObserver(&observer);

    // Stored at once, but no observer is called yet: the ProcessingFinished it queues waits for
    // the loop.
    model_->SetResult(static_cast<int>(ProcessingResult::Encrypted), std::string("/d/report.pdf.qelvox"));
    EXPECT_EQ(model_->result, 9);
    EXPECT_EQ(model_->outputPath, "/d/report.pdf.qelvox");
    EXPECT_TRUE(log.empty());

    // Called without a path, from a worker thread, SetResult keeps the earlier outputPath. An
    // explicitly empty string clears it.
    std::thread worker([&] { model_->SetResult(static_cast<int>(ProcessingResult::KeyDeleted)); });
    worker.join();
    EXPECT_EQ(model_->result, 12);
    EXPECT_EQ(model_->outputPath, "/d/report.pdf.qelvox");

    model_->SetResult(static_cast<int>(ProcessingResult::Decrypted), std::string());
    EXPECT_EQ(model_->outputPath, "");

    // Each of the three SetResult calls queued one ProcessingFinished, and all three are delivered
    // only now.
    ASSERT_TRUE(PumpUntil([&] { return log.size() == 3; }));
    for (const Call& call : log) EXPECT_EQ(call.subject, Subject::ProcessingFinished);
}

TEST_F(ModelNotificationTest, ConstructionStartsWithNoFileAndLoadKeysReadsTheKeys) {
    MemoryConfig config;
    std::tm date{};
    config.Put("{B}", "Derived_beta@2024-01-01T00:00:00Z", date);
    // Stored B before A. After LoadKeys, keys[0] is {A}, so the keys are not kept in insertion
    // order.
    config.Put("{A}", "Derived_Alpha@2024-01-01T00:00:00Z", date);
    // A separate Model over the local config, independent of the fixture's one.
    Model model(&config, nullptr);
    EXPECT_EQ(model.processingMode, static_cast<int>(ProcessingMode::None));
    EXPECT_EQ(model.launchMode, static_cast<int>(LaunchMode::FileGiven));
    EXPECT_TRUE(model.filePath.empty());
    EXPECT_TRUE(model.targetPath.empty());
    // Nothing is read while the Model is built: a start for viewing hands its file over first.
    EXPECT_TRUE(model.keys.empty());
    model.LoadKeys();
    ASSERT_EQ(model.keys.size(), 2u);
    EXPECT_EQ(model.keys[0].guid, "{A}");
    EXPECT_EQ(model.config, &config);
}

TEST_F(ModelNotificationTest, NoArgumentShowsTheMainWindowAndLeavesTheProgramOpen) {
    std::vector<Call> log;
    Recorder observer("o", log);
    model_->AddObserver(&observer);
    // A leftover path, set to check that a command line without a file clears it.
    model_->filePath = "/left/over";
    wxArrayString args;
    // Only the program name, so no file argument is given.
    args.Add("ombreluneui");
    model_->ProcessCommandLine(args);
    // ShowCryptView is queued, not delivered inside ProcessCommandLine.
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(PumpUntil([&] { return !log.empty(); }));
    PumpEvents(20);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].subject, Subject::ShowCryptView);
    EXPECT_EQ(model_->launchMode, static_cast<int>(LaunchMode::NoFile));
    EXPECT_EQ(model_->processingMode, static_cast<int>(ProcessingMode::None));
    EXPECT_TRUE(model_->filePath.empty());
}
