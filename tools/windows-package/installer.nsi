; The Windows installer of Vesk: installs the portable folder for the current user.
; makensis -DVERSION=x.y.z -DBUILD_NUMBER=n -DSOURCE_DIR=<portable folder> -DENTRIES=<installed-entries.nsh>
;          -DICON=<vesk.ico> -DOUT_FILE=<Vesk-Setup.exe> installer.nsi
;
; The app's updater starts it with "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=<folder>"
; "/LOG=<file>", each one argument:
;   /SILENT             no pages (NSIS's own /S works too)
;   /CLOSEAPPLICATIONS  a Vesk that still runs is asked to close (its activation window's "shutdownForUpdate"
;                       request, the ordered shutdown) and waited for until it has let go of its files
;   /NORESTART          never ask for a restart (this installer never needs one)
;   /VESKAUTOUPDATE=1   start Vesk again once installed
;   /DIR=<folder>       install there instead of the default folder
;   /LOG=<file>         write what was done to that file
Unicode true
; A 64-bit installer for a 64-bit program (and wine without its 32-bit half runs it).
Target amd64-unicode
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "${ENTRIES}"

; An update never leaves a mix of two versions: the new files are unpacked beside the old ones first, the old ones
; are moved aside, the new ones moved in, and only then is the old copy removed; when any step fails, everything
; goes back as it was and the installer ends with exit code 2. The user's data (%APPDATA%\Vesk, %LOCALAPPDATA%\Vesk,
; the credentials in the Credential Manager) is never touched, neither here nor by the uninstaller.
Name "Vesk"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Vesk"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails nevershow
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.${BUILD_NUMBER}"
VIFileVersion "${VERSION}.${BUILD_NUMBER}"
VIAddVersionKey "ProductName" "Vesk"
VIAddVersionKey "CompanyName" "Vesk"
VIAddVersionKey "LegalCopyright" "Copyright (C) Vesk"
VIAddVersionKey "FileVersion" "${VERSION}.${BUILD_NUMBER}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Vesk installer"
VIAddVersionKey "OriginalFilename" "Vesk-Setup.exe"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; Inside the installation folder, so that every move is a rename within one volume.
!define STAGING ".vesk-update-new"
!define PREVIOUS ".vesk-update-old"
; How long a running Vesk may take for its ordered shutdown (it stops the core and restores the system proxy).
!define CLOSE_WAIT_SECONDS 60
!define /math CLOSE_WAIT_TICKS ${CLOSE_WAIT_SECONDS} * 4

Var AutoUpdate
Var CloseApps
Var LogHandle
Var Failed

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!macro Log text
  ${If} $LogHandle != ""
    FileWrite $LogHandle "${text}$\r$\n"
  ${EndIf}
!macroend

; An option's value from the command line ($R9); the error flag is set when it is absent.
!macro Option name out
  ClearErrors
  ${GetOptions} $R9 "${name}" ${out}
!macroend

Function .onInit
  ${GetParameters} $R9
  ; A caller that quotes each argument (as the updater does for "/DIR=C:\Program Files\...") puts the quote before
  ; the switch's slash, where GetOptions does not look: read the switches without quotes.
  ${WordReplace} $R9 '"' "" "+" $R9
  StrCpy $AutoUpdate 0
  StrCpy $CloseApps 0
  StrCpy $LogHandle ""

  !insertmacro Option "/LOG=" $0
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    FileOpen $LogHandle $0 w
  ${EndIf}
  !insertmacro Option "/SILENT" $0
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro Option "/DIR=" $0
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  !insertmacro Option "/VESKAUTOUPDATE=" $0
  ${IfNot} ${Errors}
  ${AndIf} $0 == "1"
    StrCpy $AutoUpdate 1
  ${EndIf}
  !insertmacro Option "/CLOSEAPPLICATIONS" $0
  ${IfNot} ${Errors}
    StrCpy $CloseApps 1
  ${EndIf}
  ; /NORESTART: nothing to do, no step asks for a restart.
  !insertmacro Log "Vesk ${VERSION} installer: $R9"
FunctionEnd

; Shared by the installer and the uninstaller (NSIS wants the uninstaller's functions named "un.").
!macro RunningAppFunctions prefix
; $0 = the running Vesk's activation window (a message-only window of the runner), 0 when none.
Function ${prefix}FindRunningApp
  System::Call 'user32::FindWindowExW(p -3, p 0, w "VESK_RUNNER_WIN32_WINDOW", p 0) p .r0'
FunctionEnd

; Whether a file of the installation is held open by a running program: $1 = 1 when "$INSTDIR\<$2>" is.
Function ${prefix}FileHeld
  StrCpy $1 0
  ${If} ${FileExists} "$INSTDIR\$2"
    ClearErrors
    FileOpen $3 "$INSTDIR\$2" a
    ${If} ${Errors}
      StrCpy $1 1
    ${Else}
      FileClose $3
    ${EndIf}
  ${EndIf}
FunctionEnd

; $1 = 1 while a Vesk of this folder runs: its activation window exists or one of its programs is held open.
Function ${prefix}AppRunning
  Call ${prefix}FindRunningApp
  ${If} $0 != 0
    StrCpy $1 1
    Return
  ${EndIf}
  StrCpy $2 "vesk.exe"
  Call ${prefix}FileHeld
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "data\app.so"
  Call ${prefix}FileHeld
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "vesk-sharing-service.exe"
  Call ${prefix}FileHeld
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "mihomo.exe"
  Call ${prefix}FileHeld
FunctionEnd

; Asks a running Vesk to end through its ordered shutdown (the runner's "shutdownForUpdate": the core stops, the
; system proxy is put back, the connection is resumed at the next start) and waits until it has let go of its
; files. $1 = 1 when it still runs after CLOSE_WAIT_SECONDS.
Function ${prefix}CloseRunningApp
  StrCpy $5 0
  StrCpy $6 0
  ${Do}
    Call ${prefix}AppRunning
    ${If} $1 == 0
      Return
    ${EndIf}
    Call ${prefix}FindRunningApp
    ${If} $0 != 0
    ${AndIf} $6 == 0
      System::Call 'user32::RegisterWindowMessageW(w "Vesk.Desktop.ShutdownForUpdate") i .r7'
      ; SMTO_ABORTIFHUNG, 5 s; a Vesk that is not ready yet drops the request (0): asked again below.
      System::Call 'user32::SendMessageTimeoutW(p r0, i r7, p 0, p 0, i 2, i 5000, *p .r8) p .r9'
      ${If} $8 == 1
        StrCpy $6 1
        !insertmacro Log "asked the running Vesk to close"
      ${EndIf}
    ${EndIf}
    Sleep 250
    IntOp $5 $5 + 1
  ${LoopUntil} $5 >= ${CLOSE_WAIT_TICKS}
  Call ${prefix}AppRunning
FunctionEnd
!macroend
!insertmacro RunningAppFunctions ""
!insertmacro RunningAppFunctions "un."

; Moves the old copy's entry aside ($Failed = 1 when it cannot).
!macro MoveAside entry
  ${If} $Failed == 0
  ${AndIf} ${FileExists} "$INSTDIR\${entry}"
    ClearErrors
    Rename "$INSTDIR\${entry}" "$INSTDIR\${PREVIOUS}\${entry}"
    ${If} ${Errors}
      StrCpy $Failed 1
      !insertmacro Log "cannot move $INSTDIR\${entry} aside"
    ${EndIf}
  ${EndIf}
!macroend
; Moves the new copy's entry in.
!macro MoveIn entry
  ${If} $Failed == 0
    ClearErrors
    Rename "$INSTDIR\${STAGING}\${entry}" "$INSTDIR\${entry}"
    ${If} ${Errors}
      StrCpy $Failed 1
      !insertmacro Log "cannot move the new ${entry} into $INSTDIR"
    ${EndIf}
  ${EndIf}
!macroend
; Undoes both: a new entry that was moved in goes (it is no longer in the staging folder), the old one back in
; its place.
!macro MoveBack entry
  ${IfNot} ${FileExists} "$INSTDIR\${STAGING}\${entry}"
    RMDir /r "$INSTDIR\${entry}"
    Delete "$INSTDIR\${entry}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${PREVIOUS}\${entry}"
    Rename "$INSTDIR\${PREVIOUS}\${entry}" "$INSTDIR\${entry}"
  ${EndIf}
!macroend
; What the uninstaller removes.
!macro RemoveEntry entry
  RMDir /r "$INSTDIR\${entry}"
  Delete "$INSTDIR\${entry}"
!macroend

; The old copy's DLLs that the new one no longer has go aside too, so nothing of the old version is left.
Function MoveOldLibrariesAside
  FindFirst $0 $1 "$INSTDIR\*.dll"
  ${DoWhile} $1 != ""
    ${If} $Failed == 0
      ClearErrors
      Rename "$INSTDIR\$1" "$INSTDIR\${PREVIOUS}\$1"
      ${If} ${Errors}
        StrCpy $Failed 1
        !insertmacro Log "cannot move $INSTDIR\$1 aside"
      ${EndIf}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
FunctionEnd

Function RestoreOldLibraries
  FindFirst $0 $1 "$INSTDIR\${PREVIOUS}\*.dll"
  ${DoWhile} $1 != ""
    Delete "$INSTDIR\$1"
    Rename "$INSTDIR\${PREVIOUS}\$1" "$INSTDIR\$1"
    FindNext $0 $1
  ${Loop}
  FindClose $0
FunctionEnd

Function Fail
  ${If} $LogHandle != ""
    FileClose $LogHandle
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP "Vesk could not be installed into $INSTDIR. The installation there is unchanged."
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

Section "Vesk"
  StrCpy $Failed 0
  ${If} $CloseApps == 1
    Call CloseRunningApp
  ${Else}
    Call AppRunning
  ${EndIf}
  ${If} $1 == 1
    !insertmacro Log "Vesk is still running: nothing was changed"
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "Vesk is running. Quit it from its tray icon, then run the installer again."
    ${EndIf}
    Call Fail
  ${EndIf}
  !insertmacro Log "installing into $INSTDIR"

  ; 1. The new copy, unpacked beside the old one.
  RMDir /r "$INSTDIR\${STAGING}"
  RMDir /r "$INSTDIR\${PREVIOUS}"
  SetOutPath "$INSTDIR\${STAGING}"
  SetOverwrite on
  ClearErrors
  File /r "${SOURCE_DIR}/*"
  ${If} ${Errors}
    !insertmacro Log "copying the files failed: nothing was changed"
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\${STAGING}"
    Call Fail
  ${EndIf}
  ; 2. The old copy aside, the new one in its place.
  CreateDirectory "$INSTDIR\${PREVIOUS}"
  !insertmacro VeskInstalledEntries MoveAside
  Call MoveOldLibrariesAside
  !insertmacro MoveAside "uninstall.exe"
  !insertmacro VeskInstalledEntries MoveIn
  ${If} $Failed == 1
    !insertmacro Log "replacing the files failed: the previous installation is put back"
    SetOutPath "$INSTDIR"
    !insertmacro VeskInstalledEntries MoveBack
    ${If} ${FileExists} "$INSTDIR\${PREVIOUS}\uninstall.exe"
      Rename "$INSTDIR\${PREVIOUS}\uninstall.exe" "$INSTDIR\uninstall.exe"
    ${EndIf}
    Call RestoreOldLibraries
    RMDir /r "$INSTDIR\${STAGING}"
    RMDir /r "$INSTDIR\${PREVIOUS}"
    Call Fail
  ${EndIf}
  ; 3. The old copy goes.
  SetOutPath "$INSTDIR"
  RMDir /r "$INSTDIR\${PREVIOUS}"
  RMDir /r "$INSTDIR\${STAGING}"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Vesk.lnk" "$INSTDIR\vesk.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Vesk"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vesk"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vesk.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  !insertmacro Log "installed"
  ${If} $AutoUpdate == 1
    !insertmacro Log "starting $INSTDIR\vesk.exe"
    Exec '"$INSTDIR\vesk.exe"'
  ${EndIf}
  ${If} $LogHandle != ""
    FileClose $LogHandle
  ${EndIf}
SectionEnd

; A running Vesk is closed first (its ordered shutdown); one that will not close is left alone and nothing is removed.
; Then what this installer put there goes (not the whole folder: the user may have chosen one that holds other
; files), with the launch-at-sign-in entry. The user's data stays.
Section "Uninstall"
  Call un.CloseRunningApp
  ${If} $1 == 1
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "Vesk is still running and did not close. Quit it from its tray icon, then run the uninstaller again."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Only the entry that starts this installation's Vesk: another copy's own entry is not ours to remove.
  ReadRegStr $0 HKCU "${RUN_KEY}" "Vesk"
  ${If} $0 == '"$INSTDIR\vesk.exe"'
  ${OrIf} $0 == "$INSTDIR\vesk.exe"
    DeleteRegValue HKCU "${RUN_KEY}" "Vesk"
    DeleteRegValue HKCU "${APPROVED_KEY}" "Vesk"
  ${EndIf}
  Delete "$SMPROGRAMS\Vesk.lnk"
  !insertmacro VeskInstalledEntries RemoveEntry
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\${STAGING}"
  RMDir /r "$INSTDIR\${PREVIOUS}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
