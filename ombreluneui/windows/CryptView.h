// The desktop program's main window: the user picks a file (typed path, file dialog or drop), a
// stored key or the password of an encrypted file, and starts the operation with OK. Every choice
// is written into the Model and every request leaves as a Subject to the window's observer (the
// Controller); the window shows the Model's state whenever the Model announces a change.
#pragma once

#include "IObserver.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/event.h>
#include <wx/font.h>
#include <wx/frame.h>

#include <string>
#include <vector>

class wxBitmapButton;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxGauge;
class wxPanel;
class wxSizerItem;
class wxStaticText;
class wxTextCtrl;

namespace vexmor::obpyx {

class Model;
class wxTransparentText;

// Progress of a running decryption, queued from the worker thread to the main window: a
// wxCommandEvent with the id 108, the completed part in thousandths as its int and the gauge as
// its event object.
extern const wxEventType EVT_CRYPT_PROGRESS;

class CryptView : public wxFrame, public Observable<Subject>, public IObserver<Subject> {
public:
    // Window ids of the controls.
    enum : int {
        ID_HEADER_LABEL = 101,
        ID_FILE_LABEL = 102,
        ID_FILE_PATH = 103,
        ID_BROWSE = 104,
        ID_PASSPHRASE_LABEL = 105,
        ID_PASSPHRASE = 106,
        ID_SHOW_PASSPHRASE = 107,
        ID_GAUGE = 108,
        ID_ADD_KEY = 109,
        ID_SETTINGS = 110,
        ID_KEY_LIST = 111,
        ID_KEY_CHOICE = 112,
    };

    // Builds the window over model (not owned, must outlive the window) and registers it as an
    // observer of the model. The window has no parent.
    explicit CryptView(Model* model);
    ~CryptView() override;
    CryptView(const CryptView&) = delete;
    CryptView& operator=(const CryptView&) = delete;

    // Notify(subject) sends subject to the window's observers.
    using Observable<Subject>::Notify;
    // The Model's notifications: ShowCryptView and KeyListChanged refresh the window,
    // ProcessingFinished ends the progress display; everything else is ignored.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

    // Shows the Model's current state: texts, visible and enabled controls for the processing
    // mode, the key list, the file.
    void UpdateView();
    // Refills the key choice from the Model's keys and preselects one (not while a password
    // decryption is prepared, so the Model's key GUID is kept then).
    void FillKeyChoice();
    // Selects the key with exactly this GUID, else the last used key, else the first key, and
    // writes the selection's GUID into the Model. Nothing when the choice is empty.
    void SelectKey(const std::string& guid);
    // Ends the progress display after an operation; the window takes input again.
    void OnProcessingFinished();
    // Queues the completed fraction (0 to 1) of the running operation as an EVT_CRYPT_PROGRESS
    // event to this window. The only member that may be called from a worker thread: it touches
    // no control.
    void ReportProgress(float fraction);

    // True from the OK button until the operation's result arrives.
    bool IsProcessing() const { return processing; }

private:
    // Narrows the key choice until the window fits the work area of its screen.
    void FitOnScreen();
    void OnAbout(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnSettings(wxCommandEvent& event);
    void ShowSettingsMenu();
    void OnCreateKey(wxCommandEvent& event);
    void OnShowPassword(wxCommandEvent& event);
    void OnProgress(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnKeyList(wxCommandEvent& event);
    void OnKeySelected(wxCommandEvent& event);
    // Publishes the chosen key to assistive tools.
    void PublishKeyChoice();
    // Ties the key/password row's label to the control the mode shows.
    void TiePassphraseLabel();
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void OnFilePathChanged(wxCommandEvent& event);
    void OnDropFiles(wxDropFilesEvent& event);
    void OnPassphraseEnter(wxCommandEvent& event);

    // Builds a password field with the given value, masked or not, on the password row's parent.
    wxTextCtrl* CreatePassphraseField(const wxString& value, const wxPoint& pos, const wxSize& size,
                                      bool masked);
    // The mode part of UpdateView.
    void ShowMode();
    // Disables, while an operation runs, every control whose action would change what the
    // worker reads; restores them by the current mode otherwise.
    void ApplyProcessingLock();
    // Puts the cog matching the current appearance on the settings button, when it loads.
    void ApplyCogBitmap();
    void ApplySystemColours();
    // Sizes the header title, the row labels and the check box to their texts in the current font
    // and language.
    void FitTextsToFont();

    Model* model;
    wxPanel* panel = nullptr;
    wxTransparentText* headerLabel = nullptr;
    wxStaticText* fileLabel = nullptr;
    wxTextCtrl* filePathText = nullptr;
    wxStaticText* fileNameText = nullptr;
    wxButton* browseButton = nullptr;
    wxStaticText* passphraseLabel = nullptr;
    wxTextCtrl* passphraseText = nullptr;
    wxCheckBox* showPassphraseCheck = nullptr;
    wxButton* okButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxButton* addKeyButton = nullptr;
    wxFont headerFont;
    wxGauge* gauge = nullptr;
    wxChoice* keyChoice = nullptr;
    wxStaticText* addKeyInfoText = nullptr;
    wxBitmapButton* settingsButton = nullptr;
    wxPanel* buttonBar = nullptr;
    wxPanel* separatorLine = nullptr;
    bool focusInput = false;
    // The indent of the check box below the input column: the row labels' width and their gap.
    wxSizerItem* checkIndent = nullptr;

    // From OK until the result arrives: the worker reads the Model's file, key and password.
    bool processing = false;
    // A refresh asked for while the operation ran; done when the result arrives.
    bool updatePending = false;
    // A key selection made while the operation ran; written into the Model when it ends.
    bool keySelectionPending = false;
    // Whether the frame takes dropped files at all (not on the viewing road).
    bool acceptsDrops = false;

    wxDECLARE_CLASS(CryptView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
