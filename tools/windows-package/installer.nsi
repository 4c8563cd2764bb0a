; The Windows installer of Vesk: installs the portable folder for the current user.
; makensis -DVERSION=x.y.z -DSOURCE_DIR=<portable folder> -DOUT_FILE=<Vesk-Setup.exe> installer.nsi
;
; The app's updater starts it with "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=<folder>"
; "/LOG=<file>", each one argument:
;   /SILENT             no pages (NSIS's own /S works too)
;   /CLOSEAPPLICATIONS  wait until the running Vesk has let go of its files (it exits right after starting this)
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

Name "Vesk"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\Vesk"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Vesk"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Vesk installer"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk"

Var AutoUpdate
Var CloseApps
Var LogHandle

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

; The running app holds vesk.exe and its DLLs open; it exits right after starting the installer, so wait for it
; (up to 30 s) rather than fail on a locked file.
Function WaitForRunningApp
  StrCpy $1 0
  ${DoWhile} $1 < 120
    ${IfNot} ${FileExists} "$INSTDIR\vesk.exe"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $2 "$INSTDIR\vesk.exe" a
    ${IfNot} ${Errors}
      FileClose $2
      Return
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${Loop}
  !insertmacro Log "vesk.exe still in use after 30 s"
FunctionEnd

Section "Vesk"
  ${If} $CloseApps == 1
    Call WaitForRunningApp
  ${EndIf}
  !insertmacro Log "installing into $INSTDIR"
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File /r "${SOURCE_DIR}/*"
  ${If} ${Errors}
    !insertmacro Log "copying the files failed"
    ${If} $LogHandle != ""
      FileClose $LogHandle
    ${EndIf}
    SetErrorLevel 2
    Abort
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Vesk.lnk" "$INSTDIR\vesk.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Vesk"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vesk.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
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

; What this installer put there (not the whole folder: the user may have chosen one that holds other files).
Section "Uninstall"
  Delete "$SMPROGRAMS\Vesk.lnk"
  Delete "$INSTDIR\vesk.exe"
  Delete "$INSTDIR\vesk-sharing-service.exe"
  Delete "$INSTDIR\mihomo.exe"
  Delete "$INSTDIR\qt.conf"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\plugins"
  RMDir /r "$INSTDIR\translations"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
