#include "CryptView.h"

#include "AccessibleName.h"
#include "DialogChrome.h"
#include "KeyLabel.h"
#include "Model.h"
#include "Rules.h"
#include "wxHelper.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <sys/stat.h>

#include <climits>
#include <cmath>

namespace vexmor::obpyx {

const wxEventType EVT_CRYPT_PROGRESS = wxNewEventType();

namespace {

constexpr long kFrameStyle = wxCAPTION | wxCLIP_CHILDREN | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER;
constexpr long kPanelStyle = wxTAB_TRAVERSAL | wxBORDER_NONE;
// Enter in the password field is handled by the window itself: a frame's default button is not
// pressed by Enter in a text field on every toolkit.
constexpr long kPassphraseStyle = wxTE_PROCESS_ENTER;
constexpr int kGaugeRange = 1000;
const wxColour kHeaderColour(200, 16, 46, 255);

wxString L(const char* key) { return wxHelper::Localize(key); }

bool PathExists(const std::string& path) {
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

bool IsDarkAppearance() { return wxSystemSettings::GetAppearance().IsDark(); }

}  // namespace

wxIMPLEMENT_CLASS(CryptView, wxFrame);

wxBEGIN_EVENT_TABLE(CryptView, wxFrame)
    EVT_MENU(wxID_ABOUT, CryptView::OnAbout)
    EVT_BUTTON(CryptView::ID_BROWSE, CryptView::OnBrowse)
    EVT_BUTTON(wxID_OK, CryptView::OnOk)
    EVT_BUTTON(wxID_CANCEL, CryptView::OnCancel)
    EVT_BUTTON(CryptView::ID_SETTINGS, CryptView::OnSettings)
    EVT_BUTTON(CryptView::ID_ADD_KEY, CryptView::OnCreateKey)
    EVT_CHECKBOX(CryptView::ID_SHOW_PASSPHRASE, CryptView::OnShowPassword)
    EVT_COMMAND(CryptView::ID_GAUGE, EVT_CRYPT_PROGRESS, CryptView::OnProgress)
    EVT_MENU(wxID_HELP, CryptView::OnHelp)
    EVT_MENU(CryptView::ID_KEY_LIST, CryptView::OnKeyList)
    EVT_CHOICE(CryptView::ID_KEY_CHOICE, CryptView::OnKeySelected)
    EVT_SYS_COLOUR_CHANGED(CryptView::OnSysColourChanged)
wxEND_EVENT_TABLE()

CryptView::CryptView(Model* model_)
    : wxFrame(nullptr, wxID_ANY, wxHelper::FromUtf8(model_->GetProgramName()), wxDefaultPosition,
              wxDefaultSize, kFrameStyle, "frame"),
      model(model_) {
    const wxString programName = GetTitle();
    model->AddObserver(this);

    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, kPanelStyle, "panel");

    // Header: the red band with the header image at its right and the white program name.
    auto* headerPanel = new wxImagePanel(panel, wxHelper::GetHeaderImage(), wxSize(500, 60), TopRight);
    headerPanel->SetBackgroundColour(kHeaderColour);
    headerLabel = new wxTransparentText(headerPanel, ID_HEADER_LABEL, programName, wxPoint(12, 20),
                                        wxSize(500, 20), 0, "staticText");
    headerFont = headerLabel->GetFont();
    headerFont.SetPointSize(headerFont.GetPointSize() + 2);
    headerLabel->SetForegroundColour(*wxWHITE);
    headerLabel->SetFont(headerFont);

    // File row: an editable path with a browse button while no file is chosen, else the path.
    fileLabel = new wxStaticText(panel, ID_FILE_LABEL, L("crypt_file_label"), wxDefaultPosition,
                                 wxSize(80, -1), 0);
    if (model->processingMode == static_cast<std::int32_t>(ProcessingMode::None)) {
        filePathText = new wxTextCtrl(panel, ID_FILE_PATH, wxEmptyString, wxDefaultPosition,
                                      wxSize(220, -1), wxTE_PROCESS_ENTER, wxDefaultValidator, "text");
        filePathText->Bind(wxEVT_TEXT, &CryptView::OnFilePathChanged, this);
        browseButton = new wxButton(panel, ID_BROWSE, L("crypt_browse_button"), wxDefaultPosition,
                                    wxSize(100, 25), 0);
    } else {
        fileNameText = new wxStaticText(panel, ID_FILE_PATH, wxHelper::FromUtf8(model->filePath),
                                        wxDefaultPosition, wxSize(240, -1), wxST_ELLIPSIZE_MIDDLE);
    }

    // Key or password row.
    passphraseLabel = new wxStaticText(panel, ID_PASSPHRASE_LABEL, L("crypt_passphrase_label"),
                                       wxDefaultPosition, wxSize(80, -1));
    passphraseText = CreatePassphraseField(wxEmptyString, wxDefaultPosition, wxSize(220, -1), true);
    showPassphraseCheck = new wxCheckBox(panel, ID_SHOW_PASSPHRASE, L("crypt_show_label"),
                                         wxDefaultPosition, wxSize(320, -1), 0, wxDefaultValidator, "check");

    gauge = new wxGauge(panel, ID_GAUGE, kGaugeRange, wxDefaultPosition, wxSize(100, 4),
                        wxGA_HORIZONTAL, wxDefaultValidator, "gauge");
    gauge->Pulse();

    keyChoice = new wxChoice(panel, ID_KEY_CHOICE, wxDefaultPosition, wxSize(220, -1), 0, nullptr, 0,
                             wxDefaultValidator, "choice");
    FillKeyChoice();

    addKeyButton = new wxButton(panel, ID_ADD_KEY, L("add_key_button"), wxDefaultPosition, wxSize(100, 25));
    addKeyInfoText = new wxStaticText(panel, wxID_ANY, L("add_key_info"), wxDefaultPosition,
                                      wxDefaultSize, 0);
    addKeyInfoText->SetForegroundColour(*wxRED);

    separatorLine = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(500, 1), kPanelStyle);
    buttonBar = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(500, 49), kPanelStyle);
    // As high as its buttons with their margins need: 49 pixels at the usual font.
    buttonBar->SetMinSize(wxSize(500, -1));
    {
        std::unique_ptr<wxBitmap> cog = wxHelper::GetCogBitmap(IsDarkAppearance());
        settingsButton = new wxBitmapButton(buttonBar, ID_SETTINGS, cog->IsOk() ? *cog : wxBitmap(),
                                            wxDefaultPosition, wxSize(40, 30), 0, wxDefaultValidator, "button");
        // The cog shows no text: screen readers and the tooltip name it.
        settingsButton->SetToolTip(L("settings_button"));
        AccessibleName::Set(settingsButton, L("settings_button"));
    }
    okButton = new wxButton(buttonBar, wxID_OK, L("ok"), wxDefaultPosition, wxSize(100, 25));
    cancelButton = new wxButton(buttonBar, wxID_CANCEL, L("cancel"), wxDefaultPosition, wxSize(100, 25));
    okButton->SetDefault();

    // Sizers.
    auto* barSizer = new wxBoxSizer(wxVERTICAL);
    auto* barRow = new wxBoxSizer(wxHORIZONTAL);
    barRow->AddStretchSpacer(1);
    barRow->Add(okButton, 0, wxTOP | wxBOTTOM, 12);
    barRow->AddSpacer(10);
    barRow->Add(cancelButton, 0, wxTOP | wxBOTTOM | wxRIGHT, 12);
    barSizer->Add(barRow, 0, wxEXPAND, 0);
    buttonBar->SetSizer(barSizer);

    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    headerRow->Add(headerPanel, 1, wxEXPAND | wxALL, 0);
    panelSizer->Add(headerRow, 0, wxEXPAND | wxBOTTOM, 0);

    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(30);
    auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
    fileRow->Add(fileLabel, 0, wxALIGN_CENTER_VERTICAL, 0);
    if (filePathText) {
        fileRow->Add(filePathText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
        fileRow->Add(browseButton, 0, wxALIGN_CENTER_VERTICAL, 0);
    } else {
        fileRow->Add(fileNameText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    }
    content->Add(fileRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    content->AddSpacer(20);
    auto* passphraseRow = new wxBoxSizer(wxHORIZONTAL);
    passphraseRow->Add(passphraseLabel, 0, wxALIGN_CENTER_VERTICAL, 0);
    auto* inputRow = new wxBoxSizer(wxHORIZONTAL);
    inputRow->Add(keyChoice, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    inputRow->Add(passphraseText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    inputRow->Add(addKeyButton, 0, wxALIGN_CENTER_VERTICAL, 0);
    passphraseRow->Add(inputRow, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 0);
    content->Add(passphraseRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    content->AddSpacer(10);
    auto* checkRow = new wxBoxSizer(wxHORIZONTAL);
    checkIndent = checkRow->AddSpacer(90);
    checkRow->Add(showPassphraseCheck, 0, 0, 0);
    content->Add(checkRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    content->AddSpacer(15);
    content->Add(addKeyInfoText, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    content->AddSpacer(15);
    panelSizer->Add(content, 1, wxEXPAND | wxALL, 0);

    auto* progress = new wxBoxSizer(wxVERTICAL);
    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    gaugeRow->Add(gauge, 1, wxEXPAND | wxLEFT | wxRIGHT, 0);
    progress->Add(gaugeRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 0);
    progress->Add(separatorLine, 0, wxEXPAND | wxALL, 0);
    panelSizer->Add(progress, 0, wxEXPAND | wxALL, 0);
    panelSizer->Add(buttonBar, 0, wxEXPAND | wxALL, 0);
    panel->SetSizer(panelSizer);

    auto* frameSizer = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(panel, 1, wxEXPAND | wxALL, 0);
    SetSizer(frameSizer);

    ApplySystemColours();
    headerPanel->Enable(false);
    separatorLine->Enable(false);

    acceptsDrops = model->launchMode != static_cast<std::int32_t>(LaunchMode::ViewFile);
    if (acceptsDrops) {
        DragAcceptFiles(true);
        Bind(wxEVT_DROP_FILES, &CryptView::OnDropFiles, this);
    }

    UpdateView();
    Fit();
    gauge->Hide();
    Centre(wxBOTH | wxCENTRE_ON_SCREEN);

    barRow->Insert(0, settingsButton, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    SetMinSize(GetSize());
    InitDialog();

    // Tab order: path field, browse button, key choice, create button, then the password row.
    if (filePathText) {
        browseButton->MoveAfterInTabOrder(filePathText);
        keyChoice->MoveAfterInTabOrder(browseButton);
    }
    addKeyButton->MoveAfterInTabOrder(keyChoice);
}

CryptView::~CryptView() { model->RemoveObserver(this); }

wxTextCtrl* CryptView::CreatePassphraseField(const wxString& value, const wxPoint& pos,
                                             const wxSize& size, bool masked) {
    auto* field = new wxTextCtrl(panel, ID_PASSPHRASE, value, pos, size,
                                 kPassphraseStyle | (masked ? wxTE_PASSWORD : 0), wxDefaultValidator, "text");
    field->Bind(wxEVT_TEXT_ENTER, &CryptView::OnPassphraseEnter, this);
    return field;
}

// ---------------------------------------------------------------------------------------------
// Notifications and state display

void CryptView::Notify(Subject subject, const std::vector<std::string>&) {
    switch (subject) {
        case Subject::ShowCryptView:
        case Subject::KeyListChanged:
            UpdateView();
            break;
        case Subject::ProcessingFinished:
            OnProcessingFinished();
            break;
        default:
            break;
    }
}

void CryptView::UpdateView() {
    // While the worker runs, the window shows what it showed when OK was pressed; the refresh is
    // made as soon as the result arrives.
    if (processing) {
        updatePending = true;
        return;
    }
    addKeyInfoText->SetForegroundColour(*wxRED);
    FillKeyChoice();
    ShowMode();

    const bool passphraseUsable = model->processingMode != static_cast<std::int32_t>(ProcessingMode::DecryptWithKey);
    showPassphraseCheck->Enable(passphraseUsable);
    passphraseText->Enable(passphraseUsable);
    focusInput = false;
    cancelButton->SetLabel(L("cancel"));

    if (fileNameText) {
        fileNameText->SetLabel(wxControl::EscapeMnemonics(wxHelper::FromUtf8(model->filePath)));
    } else {
        // Sends wxEVT_TEXT; OnFilePathChanged finds the Model's own path and leaves it alone.
        filePathText->SetValue(wxHelper::FromUtf8(model->filePath));
        if (!PathExists(model->filePath)) filePathText->SetFocus();
    }

    TiePassphraseLabel();
    for (wxButton* button : {browseButton, addKeyButton, okButton, cancelButton}) {
        if (button) DialogChrome::SizeButtonToText(button, wxSize(100, 25));
    }
    FitTextsToFont();
    Fit();
    FitOnScreen();
    panel->Layout();
    Layout();
}

void CryptView::FitTextsToFont() {
    // The title, kept clear of the mark in the header image.
    DialogChrome::FitHeaderTitle(static_cast<wxImagePanel*>(headerLabel->GetParent()), headerLabel,
                                 headerLabel->GetLabel(), 500, 500);
    // The two row labels share one width, so that the fields below each other begin together: at
    // least 80 pixels, and as wide as the wider text (a large font, a longer translation).
    int labelWidth = 80;
    for (wxStaticText* label : {fileLabel, passphraseLabel}) {
        label->InvalidateBestSize();
        labelWidth = std::max(labelWidth, label->GetBestSize().GetWidth());
    }
    for (wxStaticText* label : {fileLabel, passphraseLabel}) label->SetMinSize(wxSize(labelWidth, -1));
    // The check box stands below the input column, as wide as its text needs.
    checkIndent->AssignSpacer(wxSize(labelWidth + 10, 0));
    showPassphraseCheck->InvalidateBestSize();
    showPassphraseCheck->SetMinSize(wxSize(std::max(320, showPassphraseCheck->GetBestSize().GetWidth()), -1));
    // The hint below the rows is broken into lines where it would make the window wider than the
    // screen's work area (ShowMode sets its text anew each time).
    if (addKeyInfoText->IsShown()) {
        const int display = wxDisplay::GetFromWindow(this);
        const wxRect area =
            wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned int>(display)).GetClientArea();
        const int frame = GetSize().GetWidth() - GetClientSize().GetWidth();
        const int room = area.GetWidth() - std::max(0, frame) - 2 * 12;
        addKeyInfoText->InvalidateBestSize();
        if (room > 0 && addKeyInfoText->GetBestSize().GetWidth() > room) addKeyInfoText->Wrap(room);
    }
}

void CryptView::FitOnScreen() {
    // A window wider than the screen's work area would put its buttons out of reach (a high
    // scale factor, a large font, keys shown with their date and GUID): the key choice gives up
    // the width, and shortens its items with an ellipsis (its open list shows them whole).
    const int display = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned int>(display)).GetClientArea();
    const int excess = GetSize().GetWidth() - area.GetWidth();
    if (excess <= 0) return;
    const int least = 4 * keyChoice->GetCharWidth();
    keyChoice->SetMinSize(wxSize(std::max(least, keyChoice->GetMinSize().GetWidth() - excess), -1));
    SetMinSize(wxDefaultSize);
    Fit();
    SetMinSize(GetSize());
}

void CryptView::ShowMode() {
    const bool hasKeys = keyChoice->GetCount() > 0;
    const bool viewing = model->launchMode == static_cast<std::int32_t>(LaunchMode::ViewFile);
    switch (static_cast<ProcessingMode>(model->processingMode)) {
        case ProcessingMode::Encrypt:
            headerLabel->SetLabel(L("crypt_info_encrypt"));
            okButton->SetLabel(L("crypt_button_encrypt"));
            okButton->Enable(hasKeys);
            passphraseLabel->SetLabel(L("crypt_select_key_label"));
            passphraseLabel->Show();
            keyChoice->Show();
            keyChoice->Enable(hasKeys);
            if (focusInput) keyChoice->SetFocus();
            passphraseText->Hide();
            showPassphraseCheck->Hide();
            addKeyButton->Show();
            addKeyButton->Enable();
            if (hasKeys) {
                addKeyInfoText->Hide();
            } else {
                addKeyInfoText->SetLabel(L("add_key_info"));
                addKeyInfoText->Show();
            }
            break;
        case ProcessingMode::DecryptWithPassphrase:
            headerLabel->SetLabel(L("crypt_info_decrypt"));
            okButton->SetLabel(viewing ? L("label_open") : L("crypt_button_decrypt"));
            okButton->Enable();
            passphraseLabel->SetLabel(L("crypt_passphrase_label"));
            passphraseLabel->Show();
            keyChoice->Hide();
            passphraseText->Show();
            if (focusInput || viewing) passphraseText->SetFocus();
            showPassphraseCheck->Show();
            addKeyButton->Hide();
            addKeyInfoText->Hide();
            break;
        case ProcessingMode::DecryptWithKey:
            headerLabel->SetLabel(L("crypt_info_decrypt"));
            okButton->SetLabel(L("crypt_button_decrypt"));
            okButton->Enable();
            passphraseLabel->SetLabel(L("crypt_select_key_label"));
            passphraseLabel->Show();
            keyChoice->Show();
            keyChoice->Disable();
            SelectKey(model->keyGuid);
            passphraseText->Hide();
            showPassphraseCheck->Hide();
            addKeyButton->Show();
            addKeyButton->Disable();
            addKeyInfoText->SetLabel(L("crypt_decrypt_key_available"));
            addKeyInfoText->SetForegroundColour(GetForegroundColour());
            addKeyInfoText->Show();
            break;
        case ProcessingMode::None:
        default:
            headerLabel->SetLabel(L("crypt_info_select"));
            okButton->SetLabel(L("ok"));
            okButton->Disable();
            passphraseLabel->SetLabel(L("crypt_select_key_label"));
            passphraseLabel->Show();
            keyChoice->Show();
            keyChoice->Enable(hasKeys);
            passphraseText->ChangeValue(wxEmptyString);
            passphraseText->Hide();
            showPassphraseCheck->Hide();
            addKeyButton->Show();
            addKeyButton->Enable();
            addKeyInfoText->Hide();
            break;
    }
    // The header label paints itself without a background: repaint the band behind it.
    headerLabel->GetParent()->Refresh();
}

void CryptView::FillKeyChoice() {
    keyChoice->Clear();
    // Keys that share a name are told apart by their date and GUID.
    for (const KeyItem& key : model->keys) {
        keyChoice->Append(wxHelper::FromUtf8(KeyLabel::Distinct(model->keys, key)),
                          new wxStringClientData(wxHelper::FromUtf8(key.guid)));
    }
    // At least its 220 pixels, and as wide as its longest item (a key shown with its date and
    // GUID). The toolkit pads an item's text by a few pixels more than wx's best size counts,
    // which would shorten the longest item with an ellipsis: two characters' width are added.
    keyChoice->SetMinSize(wxSize(std::max(220, keyChoice->GetBestSize().GetWidth() + 2 * keyChoice->GetCharWidth()), -1));
    PublishKeyChoice();
    if (model->processingMode != static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase))
        SelectKey(model->keyGuid);
}

void CryptView::SelectKey(const std::string& guid) {
    const unsigned int count = keyChoice->GetCount();
    if (count == 0) return;
    const std::string lastUsed = model->GetLastUsedKey();
    const std::string& wanted = !guid.empty() ? guid : lastUsed;
    int index = 0;
    if (!wanted.empty()) {
        for (unsigned int i = 0; i < count; ++i) {
            auto* data = static_cast<wxStringClientData*>(keyChoice->GetClientObject(i));
            if (data && wxHelper::ToUtf8(data->GetData()) == wanted) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    keyChoice->SetSelection(index);
    wxCommandEvent none;
    OnKeySelected(none);
}

void CryptView::OnProcessingFinished() {
    gauge->Hide();
    gauge->Pulse();
    if (processing) {
        processing = false;
        ApplyProcessingLock();
        if (keySelectionPending) {
            keySelectionPending = false;
            wxCommandEvent none;
            OnKeySelected(none);
        }
        if (updatePending) {
            updatePending = false;
            UpdateView();
        }
    }
    if (model->result == static_cast<std::int32_t>(ProcessingResult::Encrypted) ||
        model->result == static_cast<std::int32_t>(ProcessingResult::Decrypted)) {
        cancelButton->SetLabel(L("close"));
    }
    panel->Layout();
}

void CryptView::ApplyProcessingLock() {
    const bool free = !processing;
    if (filePathText) filePathText->Enable(free);
    if (browseButton) browseButton->Enable(free);
    if (processing) {
        keyChoice->Disable();
        addKeyButton->Disable();
    } else {
        // Back to what the mode gives them.
        const auto mode = static_cast<ProcessingMode>(model->processingMode);
        keyChoice->Enable(mode != ProcessingMode::DecryptWithKey && keyChoice->GetCount() > 0);
        addKeyButton->Enable(mode != ProcessingMode::DecryptWithKey);
    }
    if (acceptsDrops) DragAcceptFiles(free);
}

// ---------------------------------------------------------------------------------------------
// Progress

void CryptView::ReportProgress(float fraction) {
    // Single precision, truncated toward zero: 0.9995 gives 999. Values that are no number or
    // below zero become 0, which the gauge ignores.
    const float scaled = fraction * 1000.0f;
    int value = 0;
    if (scaled >= 2147483520.0f)
        value = INT_MAX;
    else if (scaled >= 0.0f)
        value = static_cast<int>(scaled);
    auto* event = new wxCommandEvent(EVT_CRYPT_PROGRESS, ID_GAUGE);
    event->SetInt(value);
    event->SetEventObject(gauge);
    // Queued to this window, which the caller keeps alive; queueing is thread-safe and touches no
    // control.
    QueueEvent(event);
}

void CryptView::OnProgress(wxCommandEvent& event) {
    const int value = event.GetInt();
    if (value < 1) return;
    // A value above the range is not shown: the gauge keeps its value.
    if (value > gauge->GetRange()) return;
    if (gauge->GetValue() < value) gauge->SetValue(value);
}

// ---------------------------------------------------------------------------------------------
// Colours

void CryptView::ApplySystemColours() {
    separatorLine->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    buttonBar->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
}

void CryptView::ApplyCogBitmap() {
    std::unique_ptr<wxBitmap> cog = wxHelper::GetCogBitmap(IsDarkAppearance());
    // A missing image keeps the cog the button has.
    if (cog->IsOk()) settingsButton->SetBitmap(*cog, wxLEFT);
}

void CryptView::OnSysColourChanged(wxSysColourChangedEvent&) {
    ApplySystemColours();
    ApplyCogBitmap();
    Refresh();
}

// ---------------------------------------------------------------------------------------------
// User actions

void CryptView::OnAbout(wxCommandEvent&) { Notify(Subject::ShowAbout); }

void CryptView::OnBrowse(wxCommandEvent&) {
    if (processing) return;
    focusInput = true;
    Notify(Subject::BrowseFile);
}

void CryptView::OnOk(wxCommandEvent&) {
    if (processing) return;
    model->passphrase = wxHelper::ToUtf8(passphraseText->GetValue());
    processing = true;
    okButton->Disable();
    ApplyProcessingLock();
    // A gauge that showed an earlier operation starts from zero again.
    gauge->SetValue(0);
    gauge->Pulse();
    gauge->Show();
    panel->Layout();
    Layout();
    Notify(Subject::ProcessFile);
}

void CryptView::OnCancel(wxCommandEvent&) {
    if (model->launchMode == static_cast<std::int32_t>(LaunchMode::ViewFile))
        Notify(Subject::CloseCryptView);
    else
        Notify(Subject::Quit);
}

void CryptView::OnSettings(wxCommandEvent&) {
    // The menu runs a loop of its own: it opens on the next pass of the event loop, so that the
    // press (perhaps an action call through the accessibility bus, which waits for it) returns
    // first.
    CallAfter(&CryptView::ShowSettingsMenu);
}

void CryptView::ShowSettingsMenu() {
    wxMenu menu;
    menu.Append(ID_KEY_LIST, L("keylist_menu"));
    menu.AppendSeparator();
    // The program name is put in place of "%s" as plain text, never used as a format.
    wxString about = L("about_menu");
    about.Replace("%s", GetTitle(), false);
    menu.Append(wxID_ABOUT, about);
    menu.Append(wxID_HELP, L("help_menu"));
    // The key list may delete the key a running operation uses.
    menu.Enable(ID_KEY_LIST, !processing);

    const wxSize buttonSize = settingsButton->GetSize();
    const wxPoint at = settingsButton->GetScreenPosition() - panel->GetScreenPosition() +
                       wxPoint(buttonSize.GetWidth() / 2, buttonSize.GetHeight() / 2);
    PopupMenu(&menu, at);
}

void CryptView::OnCreateKey(wxCommandEvent&) {
    if (processing) return;
    Notify(Subject::ShowCreateKey);
}

void CryptView::OnKeyList(wxCommandEvent&) {
    if (processing) return;
    Notify(Subject::ShowKeyList);
}

void CryptView::OnHelp(wxCommandEvent&) { wxLaunchDefaultBrowser(L("url_help"), 0); }

void CryptView::PublishKeyChoice() {
    // The key choice takes the keyboard focus in a button inside it, which a screen reader names
    // by the chosen key.
    AccessibleName::SetFocusPartName(keyChoice, keyChoice->GetStringSelection());
}

void CryptView::TiePassphraseLabel() {
    // The row's label names the key choice or the password field, whichever the mode shows.
    AccessibleName::TieLabel(passphraseLabel, keyChoice->IsShown() ? static_cast<wxWindow*>(keyChoice)
                                                                   : static_cast<wxWindow*>(passphraseText));
}

void CryptView::OnKeySelected(wxCommandEvent&) {
    PublishKeyChoice();
    const int selection = keyChoice->GetSelection();
    if (selection == wxNOT_FOUND) return;
    auto* data = static_cast<wxStringClientData*>(keyChoice->GetClientObject(static_cast<unsigned int>(selection)));
    if (!data) return;
    if (processing) {
        // The worker reads the key GUID: the selection is written when the result arrives.
        keySelectionPending = true;
        return;
    }
    model->keyGuid = wxHelper::ToUtf8(data->GetData());
}

void CryptView::OnShowPassword(wxCommandEvent&) {
    Freeze();
    wxStaticText* oldLabel = passphraseLabel;
    wxTextCtrl* oldField = passphraseText;

    passphraseLabel = new wxStaticText(oldLabel->GetParent(), oldLabel->GetId(), oldLabel->GetLabel(),
                                       oldLabel->GetPosition(), oldLabel->GetSize(), 0, "staticText");
    passphraseLabel->Show(oldLabel->IsShown());
    passphraseText = CreatePassphraseField(oldField->GetValue(), oldField->GetPosition(), oldField->GetSize(),
                                           !showPassphraseCheck->IsChecked());
    passphraseText->Show(oldField->IsShown());
    passphraseText->Enable(oldField->IsEnabled());

    wxSizer* labelSizer = oldLabel->GetContainingSizer();
    wxSizer* fieldSizer = oldField->GetContainingSizer();
    if (labelSizer) labelSizer->Replace(oldLabel, passphraseLabel, false);
    if (fieldSizer) fieldSizer->Replace(oldField, passphraseText, false);
    // The old field's text is cleared before it goes, so the password lingers in no dead control.
    oldField->ChangeValue(wxEmptyString);
    oldLabel->Destroy();
    oldField->Destroy();
    if (labelSizer) labelSizer->Layout();
    if (fieldSizer) fieldSizer->Layout();

    if (fileNameText) {
        showPassphraseCheck->MoveAfterInTabOrder(passphraseText);
    } else {
        browseButton->MoveAfterInTabOrder(filePathText);
        passphraseText->MoveAfterInTabOrder(browseButton);
        showPassphraseCheck->MoveAfterInTabOrder(passphraseText);
    }
    TiePassphraseLabel();
    Thaw();
}

void CryptView::OnPassphraseEnter(wxCommandEvent&) {
    if (processing || !okButton->IsEnabled() || !okButton->IsShown()) return;
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(okButton);
    okButton->ProcessWindowEvent(click);
}

void CryptView::OnFilePathChanged(wxCommandEvent&) {
    if (processing) return;
    const std::string path = wxHelper::ToUtf8(filePathText->GetValue());
    if (path != model->filePath) model->SetFile(path);
}

void CryptView::OnDropFiles(wxDropFilesEvent& event) {
    if (processing) return;
    const int count = event.GetNumberOfFiles();
    const wxString* files = event.GetFiles();
    if (count == 1 && files) {
        focusInput = true;
        model->SetFile(wxHelper::ToUtf8(files[0]));
    } else if (count > 1) {
        Notify(Subject::MultipleFiles);
    }
}

}  // namespace vexmor::obpyx
