#pragma once

#include <QString>
#include <memory>

// Opens a page of the desktop's own settings application.
class SystemSettingsPanes {
public:
    enum class Pane { microphonePrivacy, sound };

    virtual ~SystemSettingsPanes() = default;
    // Returns at once; a desktop without such a page opens nothing.
    virtual void open(Pane pane) = 0;

    static SystemSettingsPanes& shared();
    static void setShared(std::shared_ptr<SystemSettingsPanes> implementation);
};

class NullSystemSettingsPanes : public SystemSettingsPanes {
public:
    void open(Pane pane) override;

private:
    bool m_logged = false;
};
