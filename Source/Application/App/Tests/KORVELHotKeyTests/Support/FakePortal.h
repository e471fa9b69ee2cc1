#pragma once

#include <QDBusConnection>
#include <QString>
#include <QThread>

#include <memory>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvel::test {

// A desktop portal of the tests on a bus: owns org.freedesktop.portal.Desktop from a thread of
// its own (so the main thread may block on it), answers GlobalShortcuts as scripted and records
// every call. Activations are sent on the test's request.
class FakePortal final {
public:
    struct Shortcut {
        QString id;
        QString description;
        QString preferredTrigger;
        friend bool operator==(const Shortcut&, const Shortcut&) = default;
        friend void PrintTo(const Shortcut& shortcut, std::ostream* out) {
            *out << shortcut.id.toStdString() << " \"" << shortcut.description.toStdString() << "\" " << shortcut.preferredTrigger.toStdString();
        }
    };
    struct Script {
        bool answerCreateSession = true;   // false: CreateSession's request never answers
        bool wrongReplySignature = false;  // CreateSession replies with a string, not a request path
        unsigned bindResponse = 0;         // BindShortcuts' response code
        std::set<QString> leftOut;         // shortcuts the response does not list as bound
    };

    FakePortal(const std::string& busAddress, Script script);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool isRunning() const { return running_; }

    std::vector<QString> registeredApplications() const;
    int createSessionCalls() const;
    std::vector<std::vector<Shortcut>> bindings() const;
    // The sessions created and not closed, in order of creation, and those closed.
    std::vector<QString> openSessions() const;
    std::vector<QString> closedSessions() const;

    void activate(const QString& session, const QString& shortcut);
    void deactivate(const QString& session, const QString& shortcut);
    // Gives up the portal's name, as a portal that ends would.
    void leaveBus();

    struct Record;

private:
    void sendShortcutSignal(const char* member, const QString& session, const QString& shortcut);

    QThread thread_;
    std::unique_ptr<QObject> anchor_;  // lives on the thread
    QString connectionName_;
    bool running_ = false;
    std::shared_ptr<Record> record_;
};

}  // namespace korvel::test
