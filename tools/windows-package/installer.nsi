; The Windows installer of Vesk: installs the portable folder for the current user, or for all users into
; Program Files (the installation from which the background sharing service may be installed).
; makensis -DVERSION=x.y.z -DBUILD_NUMBER=n -DSOURCE_DIR=<portable folder> -DENTRIES=<installed-entries.nsh>
;          -DICON=<vesk.ico> -DOUT_FILE=<Vesk-Setup.exe> installer.nsi
;
; The app's updater starts it with "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=<folder>"
; "/LOG=<file>", each one argument:
;   /SILENT             no pages (NSIS's own /S works too)
;   /CLOSEAPPLICATIONS  a Vesk that still runs is asked to close (its activation window's "shutdownForUpdate"
;                       request, the ordered shutdown) and waited for until it has let go of its files
;   /NORESTART          never ask for a restart (this installer never needs one)
;   /VESKAUTOUPDATE=1   start Vesk again once installed, and also when the installation failed (then with
;                       "--update-failed <log file>", so that it tells the user)
;   /DIR=<folder>       install there instead of the default folder; a folder that holds an installation for all
;                       users is updated as one
;   /LOG=<file>         write what was done to that file
; and one switch of its own:
;   /ALLUSERS           install for all users into Program Files (without /DIR: "Program Files\Vesk"); the
;                       installer's first page offers the same choice
; An installation for all users needs administrator rights: without them the installer starts itself once more
; through the elevation prompt ("/VESKELEVATED", its own marker) and waits for that copy, which does all the work
; and is never started again; this first copy stays the user's own and starts Vesk again as the user.
Unicode true
; A 64-bit installer for a 64-bit program (and wine without its 32-bit half runs it).
Target amd64-unicode
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "nsDialogs.nsh"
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

; Below HKCU for an installation for the current user, below HKLM for one for all users (SHCTX).
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The background sharing service that vesk-sharing-service.exe installs, and its settings (HKLM).
!define SERVICE_NAME "VeskNetworkSharing"
!define SERVICE_KEY "SOFTWARE\Vesk\NetworkSharingService"
!define SERVICE_PROGRAM "vesk-sharing-service.exe"
; Inside the installation folder, so that every move is a rename within one volume.
!define STAGING ".vesk-update-new"
!define PREVIOUS ".vesk-update-old"
; How long a running Vesk may take for its ordered shutdown (it stops the core and restores the system proxy).
!define CLOSE_WAIT_SECONDS 60
!define /math CLOSE_WAIT_TICKS ${CLOSE_WAIT_SECONDS} * 4

Var AutoUpdate
Var CloseApps
Var LogPath
Var LogHandle
Var Failed
; 1: for all users (Program Files, HKLM, the common Start menu); 0: for the current user.
Var AllUsers
; 1 when a switch or the installation in /DIR decided AllUsers: the page that asks is not shown.
Var ModeFixed
; 1 in the copy started with administrator rights (/VESKELEVATED): it never asks again and never starts Vesk.
Var ElevatedChild
; 1 while this installer has stopped the background service, which it then starts again.
Var ServiceStopped
Var ForMeButton
Var ForAllButton

Page custom ModePage ModePageLeave
Page directory DirectoryPre "" DirectoryLeave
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

; Shared by the installer and the uninstaller (NSIS wants the uninstaller's functions named "un.").
!macro SharedFunctions prefix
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

; Whether a program of the installation runs: $1 = 1 when a process's image is "$INSTDIR\<$2>". Where the file
; system lets a running program's file be written (wine), only the process list shows it. Keeps $3 to $9 (the
; waiting loop's).
Function ${prefix}ProgramRunning
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $1 0
  System::Alloc 16384
  Pop $3
  System::Call 'kernel32::K32EnumProcesses(p r3, i 16384, *i 0 r4) i .r5'
  ${If} $5 != 0
    StrCpy $5 0
    ${DoWhile} $5 < $4
      IntPtrOp $6 $3 + $5
      System::Call '*$6(i .r7)'
      ; PROCESS_QUERY_LIMITED_INFORMATION: allowed for the processes of any integrity level of the user.
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r7) p .r8'
      ${If} $8 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r8, i 0, w .r9, *i ${NSIS_MAX_STRLEN}) i .r7'
        System::Call 'kernel32::CloseHandle(p r8)'
        ${If} $7 != 0
        ${AndIf} $9 == "$INSTDIR\$2"
          StrCpy $1 1
          ${ExitDo}
        ${EndIf}
      ${EndIf}
      IntOp $5 $5 + 4
    ${Loop}
  ${EndIf}
  System::Free $3
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; $1 = 1 while a Vesk of this folder runs: its activation window exists, or one of its programs runs or is held open
; (the core the user put beside it, or the sharing service program, which the app runs for each of its commands).
Function ${prefix}AppRunning
  Call ${prefix}FindRunningApp
  ${If} $0 != 0
    StrCpy $1 1
    Return
  ${EndIf}
  StrCpy $2 "vesk.exe"
  Call ${prefix}ProgramRunning
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "mihomo.exe"
  Call ${prefix}ProgramRunning
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "${SERVICE_PROGRAM}"
  Call ${prefix}ProgramRunning
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "vesk.exe"
  Call ${prefix}FileHeld
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "data\app.so"
  Call ${prefix}FileHeld
  ${IfThen} $1 == 1 ${|} Return ${|}
  StrCpy $2 "${SERVICE_PROGRAM}"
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

; $0 = 1 when this process has administrator rights (an elevated token).
Function ${prefix}IsElevated
  StrCpy $0 0
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  ; TOKEN_QUERY
  System::Call 'advapi32::OpenProcessToken(p r1, i 8, *p .r2) i .r3'
  ${If} $3 != 0
    ; TokenElevation
    System::Call 'advapi32::GetTokenInformation(p r2, i 20, *i .r4, i 4, *i .r5) i .r3'
    ${If} $3 != 0
    ${AndIf} $4 != 0
      StrCpy $0 1
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
FunctionEnd

; Starts this program once more through the elevation prompt with the parameters $0 and waits for it to end.
; $1 = its exit code, or "declined" when Windows did not start it (the user said no, or no administrator could).
Function ${prefix}RunElevated
  ; SHELLEXECUTEINFOW, 112 bytes: the System plugin packs its fields, so the padding of the 64-bit layout is
  ; spelled out (after nShow and after dwHotKey). SEE_MASK_NOCLOSEPROCESS keeps the process handle.
  System::Call '*(i 112, i 0x40, p $HWNDPARENT, w "runas", w "$EXEPATH", w r0, p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .r2'
  System::Call 'shell32::ShellExecuteExW(p r2) i .r3'
  ${If} $3 == 0
    StrCpy $1 "declined"
  ${Else}
    System::Call '*$2(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r4)'
    System::Call 'kernel32::WaitForSingleObject(p r4, i -1)'
    System::Call 'kernel32::GetExitCodeProcess(p r4, *i .r1)'
    System::Call 'kernel32::CloseHandle(p r4)'
  ${EndIf}
  System::Free $2
FunctionEnd

; The program a command line starts ($0 in and out): the text between its first two double quotes when it begins
; with one, else the whole text; forward slashes made backslashes, as the file system reads both.
Function ${prefix}ProgramOfCommand
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 1 $2
      ${If} $1 == '"'
      ${OrIf} $1 == ""
        ${ExitDo}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $0 $0 $2
  ${EndIf}
  ${WordReplace} $0 "/" "\" "+" $0
FunctionEnd

; Whether the background service is this installation's: $R0 = 1 when the service exists and its command line
; starts "$INSTDIR\vesk-sharing-service.exe" (letter case aside, as Windows compares paths); $R1 = its state
; (SERVICE_STOPPED is 1), 0 when it cannot be read. Another installation's service is never touched here.
Function ${prefix}OwnService
  StrCpy $R0 0
  StrCpy $R1 0
  ; SC_MANAGER_CONNECT
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r6'
  ${If} $6 P<> 0
    ; SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r6, w "${SERVICE_NAME}", i 5) p .r7'
    ${If} $7 P<> 0
      StrCpy $8 0
      System::Call 'advapi32::QueryServiceConfigW(p r7, p 0, i 0, *i 0 r8) i'
      ${If} $8 > 0
        System::Alloc $8
        Pop $9
        System::Call 'advapi32::QueryServiceConfigW(p r7, p r9, i r8, *i r8 r8) i .r3'
        ${If} $3 != 0
          ; QUERY_SERVICE_CONFIGW: three DWORDs, padding, then lpBinaryPathName.
          System::Call '*$9(i, i, i, i, p .r4)'
          System::Call '*$4(&w${NSIS_MAX_STRLEN} .r0)'
          Call ${prefix}ProgramOfCommand
          ${If} $0 == "$INSTDIR\${SERVICE_PROGRAM}"
            StrCpy $R0 1
          ${EndIf}
        ${EndIf}
        System::Free $9
      ${EndIf}
      ; SERVICE_STATUS: seven DWORDs, dwCurrentState second.
      System::Call '*(i, i, i, i, i, i, i) p .r9'
      System::Call 'advapi32::QueryServiceStatus(p r7, p r9) i .r3'
      ${If} $3 != 0
        System::Call '*$9(i, i .R1)'
      ${EndIf}
      System::Free $9
      System::Call 'advapi32::CloseServiceHandle(p r7)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r6)'
  ${EndIf}
FunctionEnd

; Runs "$INSTDIR\vesk-sharing-service.exe <$0>" without a window: $0 = its exit code ("error" when it could not
; start), $1 = what it printed.
Function ${prefix}ServiceCommand
  nsExec::ExecToStack '"$INSTDIR\${SERVICE_PROGRAM}" $0'
  Pop $0
  Pop $1
FunctionEnd

; Stops this installation's background service while its files are replaced or removed ($ServiceStopped = 1 when
; it was running and stopped; $R2 = 1 when it runs and did not stop).
Function ${prefix}StopOwnService
  StrCpy $R2 0
  Call ${prefix}OwnService
  ${If} $R0 == 1
  ${AndIf} $R1 != 1
    !insertmacro Log "stopping the background sharing service"
    StrCpy $0 "admin-stop"
    Call ${prefix}ServiceCommand
    ${If} $0 == 0
      StrCpy $ServiceStopped 1
      ; Stopped is reported just before its process ends: wait (bounded) until it has let go of its program.
      StrCpy $5 0
      ${Do}
        StrCpy $2 "${SERVICE_PROGRAM}"
        Call ${prefix}ProgramRunning
        ${If} $1 == 0
          Call ${prefix}FileHeld
        ${EndIf}
        ${IfThen} $1 == 0 ${|} ${ExitDo} ${|}
        Sleep 250
        IntOp $5 $5 + 1
      ${LoopUntil} $5 >= 40
      !insertmacro Log "the background sharing service stopped"
    ${Else}
      StrCpy $R2 1
      !insertmacro Log "the background sharing service did not stop (exit code $0): $1"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Starts the background service again when this installer stopped it (with the program in the folder now: the
; new one after an update, the old one after a roll-back).
Function ${prefix}RestartOwnService
  ${If} $ServiceStopped == 1
    StrCpy $ServiceStopped 0
    !insertmacro Log "starting the background sharing service again"
    StrCpy $0 "admin-start"
    Call ${prefix}ServiceCommand
    ${If} $0 == 0
      !insertmacro Log "the background sharing service runs again"
    ${Else}
      !insertmacro Log "the background sharing service did not start again (exit code $0): $1"
    ${EndIf}
  ${EndIf}
FunctionEnd

; $AllUsers = 1 when $INSTDIR holds the installation for all users: the one that HKLM records.
Function ${prefix}InstalledForAllUsers
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 == $INSTDIR
    StrCpy $AllUsers 1
  ${EndIf}
FunctionEnd
!macroend
!insertmacro SharedFunctions ""
!insertmacro SharedFunctions "un."

Function .onInit
  ${GetParameters} $R9
  ; A caller that quotes each argument (as the updater does for "/DIR=C:\Program Files\...") puts the quote before
  ; the switch's slash, where GetOptions does not look: read the switches without quotes.
  ${WordReplace} $R9 '"' "" "+" $R9
  StrCpy $AutoUpdate 0
  StrCpy $CloseApps 0
  StrCpy $LogPath ""
  StrCpy $LogHandle ""
  StrCpy $AllUsers 0
  StrCpy $ModeFixed 0
  StrCpy $ElevatedChild 0
  StrCpy $ServiceStopped 0

  !insertmacro Option "/VESKELEVATED" $0
  ${IfNot} ${Errors}
    StrCpy $ElevatedChild 1
  ${EndIf}
  !insertmacro Option "/LOG=" $0
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    StrCpy $LogPath $0
    ${If} $ElevatedChild == 1
      ; The first copy wrote its lines already and waits for this one.
      FileOpen $LogHandle $LogPath a
      FileSeek $LogHandle 0 END
    ${Else}
      FileOpen $LogHandle $LogPath w
    ${EndIf}
  ${EndIf}
  !insertmacro Option "/SILENT" $0
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  !insertmacro Option "/DIR=" $0
  ${IfNot} ${Errors}
  ${AndIf} $0 != ""
    StrCpy $INSTDIR $0
    ; An update of an installation for all users stays one.
    Call InstalledForAllUsers
    StrCpy $ModeFixed $AllUsers
  ${ElseIfNot} ${Silent}
    ; Without a folder the page offers the mode of an installation for all users that exists.
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
      StrCpy $AllUsers 1
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
  !insertmacro Option "/ALLUSERS" $0
  ${IfNot} ${Errors}
    ${If} $AllUsers == 0
      ; Only without /DIR: an explicit folder is kept as given.
      !insertmacro Option "/DIR=" $0
      ${If} ${Errors}
        StrCpy $INSTDIR "$PROGRAMFILES64\Vesk"
      ${EndIf}
    ${EndIf}
    StrCpy $AllUsers 1
    StrCpy $ModeFixed 1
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
  ${If} ${Silent}
  ${AndIf} $AllUsers == 1
    Call ElevateIfNeeded
  ${EndIf}
FunctionEnd

; The parameters of the copy with administrator rights ($0): what this copy was told, with the folder and the
; mode it settled on. Vesk is started again by this copy, never by that one.
Function ElevatedParameters
  StrCpy $0 "/VESKELEVATED /ALLUSERS /NORESTART"
  ${If} ${Silent}
    StrCpy $0 "$0 /SILENT"
  ${EndIf}
  ${If} $CloseApps == 1
    StrCpy $0 "$0 /CLOSEAPPLICATIONS"
  ${EndIf}
  ${If} $LogPath != ""
    StrCpy $0 '$0 "/LOG=$LogPath"'
  ${EndIf}
  StrCpy $0 '$0 "/DIR=$INSTDIR"'
FunctionEnd

; For all users without administrator rights: asks for them once (the copy started through the prompt does the
; installation) and ends with that copy's exit code once Vesk is started again where it should be. Returns when
; the rights are there already. Declined: nothing changes, exit code 2.
Function ElevateIfNeeded
  ${If} $ElevatedChild == 1
    Return
  ${EndIf}
  Call IsElevated
  ${If} $0 == 1
    Return
  ${EndIf}
  !insertmacro Log "installing for all users needs administrator rights: asking for them"
  Call ElevatedParameters
  ${If} $LogHandle != ""
    FileClose $LogHandle
  ${EndIf}
  HideWindow
  Call RunElevated
  ${If} $LogPath != ""
    FileOpen $LogHandle $LogPath a
    FileSeek $LogHandle 0 END
  ${EndIf}
  ${If} $1 == "declined"
    !insertmacro Log "administrator rights were not given: nothing was changed"
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "Installing Vesk for all users needs administrator rights. Nothing was changed."
    ${EndIf}
    StrCpy $1 2
  ${Else}
    !insertmacro Log "the installer with administrator rights ended with exit code $1"
  ${EndIf}
  ${If} $1 == 0
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Call StartVeskAgain
  ${If} $LogHandle != ""
    FileClose $LogHandle
    StrCpy $LogHandle ""
  ${EndIf}
  SetErrorLevel $1
  Quit
FunctionEnd

; With /VESKAUTOUPDATE=1: starts the installed Vesk (after a failed installation, $0 = 1, with "--update-failed" and
; the log, so that it tells the user and names the log), unless one runs already. Only in the user's own copy:
; one started by the copy with administrator rights would run with them.
Function StartVeskAgain
  ${If} $AutoUpdate != 1
  ${OrIf} $ElevatedChild == 1
  ${OrIfNot} ${FileExists} "$INSTDIR\vesk.exe"
    Return
  ${EndIf}
  StrCpy $3 $0
  Call FindRunningApp
  ${If} $0 != 0
    !insertmacro Log "Vesk runs already: not started again"
    Return
  ${EndIf}
  ${If} $3 == 1
    !insertmacro Log "starting $INSTDIR\vesk.exe again, which tells that the update failed"
    ${If} $LogPath != ""
      Exec '"$INSTDIR\vesk.exe" --update-failed "$LogPath"'
    ${Else}
      Exec '"$INSTDIR\vesk.exe" --update-failed'
    ${EndIf}
  ${Else}
    !insertmacro Log "starting $INSTDIR\vesk.exe"
    Exec '"$INSTDIR\vesk.exe"'
  ${EndIf}
FunctionEnd

; The first page: for whom (skipped when a switch or the installation in /DIR decided it).
Function ModePage
  ${If} $ModeFixed == 1
  ${OrIf} $ElevatedChild == 1
    Abort
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "Install Vesk for:"
  Pop $0
  ${NSD_CreateRadioButton} 0 20u 100% 12u "Only me"
  Pop $ForMeButton
  ${NSD_CreateLabel} 12u 34u -12u 20u "Into your own programs folder; needs no administrator rights. The background sharing service cannot be installed from there."
  Pop $0
  ${NSD_CreateRadioButton} 0 62u 100% 12u "All users of this computer (needs administrator rights)"
  Pop $ForAllButton
  ${NSD_CreateLabel} 12u 76u -12u 20u "Into Program Files, from where the background sharing service can be installed."
  Pop $0
  ${If} $AllUsers == 1
    ${NSD_Check} $ForAllButton
  ${Else}
    ${NSD_Check} $ForMeButton
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ForAllButton $0
  ${If} $0 == ${BST_CHECKED}
    ${If} $AllUsers == 0
    ${AndIf} $INSTDIR == "$LOCALAPPDATA\Programs\Vesk"
      StrCpy $INSTDIR "$PROGRAMFILES64\Vesk"
    ${EndIf}
    StrCpy $AllUsers 1
  ${Else}
    ${If} $AllUsers == 1
    ${AndIf} $INSTDIR == "$PROGRAMFILES64\Vesk"
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\Vesk"
    ${EndIf}
    StrCpy $AllUsers 0
  ${EndIf}
FunctionEnd

Function DirectoryPre
  ${If} $ElevatedChild == 1
    Abort
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  ${If} $AllUsers == 1
    Call ElevateIfNeeded
  ${EndIf}
FunctionEnd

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

; The installation in the folder is the one that was there (or none): the service runs again as it did, and
; with /VESKAUTOUPDATE=1 the old Vesk is started again and tells the user.
Function Fail
  Call RestartOwnService
  StrCpy $0 1
  Call StartVeskAgain
  ${If} $LogHandle != ""
    FileClose $LogHandle
    StrCpy $LogHandle ""
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP "Vesk could not be installed into $INSTDIR. The installation there is unchanged."
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

Section "Vesk"
  StrCpy $Failed 0
  ${If} $AllUsers == 1
    SetShellVarContext all
    !insertmacro Log "installing for all users"
  ${Else}
    !insertmacro Log "installing for the current user"
  ${EndIf}
  ; The service runs the folder's own vesk-sharing-service.exe: it stops before anything else.
  Call StopOwnService
  ${If} $R2 == 1
    !insertmacro Log "the background sharing service still runs: nothing was changed"
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "The background sharing service of Vesk did not stop. Nothing was changed."
    ${EndIf}
    Call Fail
  ${EndIf}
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
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Vesk"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Vesk"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vesk.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  Call RestartOwnService
  !insertmacro Log "installed"
  StrCpy $0 0
  Call StartVeskAgain
  ${If} $LogHandle != ""
    FileClose $LogHandle
    StrCpy $LogHandle ""
  ${EndIf}
SectionEnd

; The launch-at-sign-in entry of the user who runs the uninstaller, when it starts this installation's vesk.exe
; in any form the app or an earlier version wrote (quoted or not, forward or back slashes, any letter case);
; another copy's own entry is not ours to remove. The user's own: never from the copy with administrator rights,
; which Windows may run as another account (an administrator approving a standard user's request).
Function un.RemoveSignInEntry
  ReadRegStr $0 HKCU "${RUN_KEY}" "Vesk"
  ${If} $0 != ""
    Call un.ProgramOfCommand
    ${If} $0 == "$INSTDIR\vesk.exe"
      DeleteRegValue HKCU "${RUN_KEY}" "Vesk"
      DeleteRegValue HKCU "${APPROVED_KEY}" "Vesk"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.onInit
  ${GetParameters} $R9
  ${WordReplace} $R9 '"' "" "+" $R9
  StrCpy $LogHandle ""
  StrCpy $ElevatedChild 0
  StrCpy $ServiceStopped 0
  !insertmacro Option "/VESKELEVATED" $0
  ${IfNot} ${Errors}
    StrCpy $ElevatedChild 1
  ${EndIf}
  Call un.InstalledForAllUsers
  ${If} $AllUsers == 1
    SetShellVarContext all
    Call un.IsElevated
    ${If} $0 == 0
    ${AndIf} $ElevatedChild == 0
      ; "_?=" last, so that the copy runs in place (here, from the temporary folder) instead of starting yet
      ; another copy of itself and ending before the work is done.
      StrCpy $0 "/VESKELEVATED"
      ${If} ${Silent}
        StrCpy $0 "$0 /S"
      ${EndIf}
      StrCpy $0 "$0 _?=$INSTDIR"
      Call un.RunElevated
      ${If} $1 == "declined"
        ${IfNot} ${Silent}
          MessageBox MB_ICONEXCLAMATION "Vesk is installed for all users: removing it needs administrator rights. Nothing was removed."
        ${EndIf}
        StrCpy $1 2
      ${ElseIf} $1 == 0
        Call un.RemoveSignInEntry
      ${EndIf}
      SetErrorLevel $1
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; A running Vesk is closed first (its ordered shutdown); one that will not close is left alone and nothing is removed.
; This installation's background service is removed as its own "admin-remove" removes it: stopped, deleted, and
; its settings in the registry with it. Then what this installer put there goes (not the whole folder: the user
; may have chosen one that holds other files), with the launch-at-sign-in entry, and the cores the user put beside
; vesk.exe. The user's data stays.
Section "Uninstall"
  Call un.StopOwnService
  ${If} $R2 == 1
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "The background sharing service of Vesk did not stop. Nothing was removed."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call un.CloseRunningApp
  ${If} $1 == 1
    Call un.RestartOwnService
    ${IfNot} ${Silent}
      MessageBox MB_ICONEXCLAMATION "Vesk is still running and did not close. Quit it from its tray icon, then run the uninstaller again."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  Call un.OwnService
  ${If} $R0 == 1
    StrCpy $0 "admin-remove"
    Call un.ServiceCommand
    ${If} $0 != 0
      DetailPrint "The background sharing service could not be removed (exit code $0): $1"
      Call un.RestartOwnService
      ${IfNot} ${Silent}
        MessageBox MB_ICONEXCLAMATION "The background sharing service of Vesk could not be removed: $1 Nothing was removed."
      ${EndIf}
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $ServiceStopped 0
  ${EndIf}
  ${If} $AllUsers == 1
    ; With no service left at all, settings that a failed set-up kept go too.
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r6'
    ${If} $6 P<> 0
      System::Call 'advapi32::OpenServiceW(p r6, w "${SERVICE_NAME}", i 4) p .r7'
      ${If} $7 P= 0
        DeleteRegKey HKLM "${SERVICE_KEY}"
        DeleteRegKey /ifempty HKLM "SOFTWARE\Vesk"
      ${Else}
        System::Call 'advapi32::CloseServiceHandle(p r7)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r6)'
    ${EndIf}
  ${EndIf}
  ${If} $ElevatedChild == 0
    Call un.RemoveSignInEntry
  ${EndIf}
  Delete "$SMPROGRAMS\Vesk.lnk"
  !insertmacro VeskInstalledEntries RemoveEntry
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\mihomo.exe"
  Delete "$INSTDIR\vesk-share.exe"
  RMDir /r "$INSTDIR\${STAGING}"
  RMDir /r "$INSTDIR\${PREVIOUS}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
