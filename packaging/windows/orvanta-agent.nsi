; The Windows installer: both programs with the DLLs, plugins and files they load, in one folder
; under Program Files; a Start-menu entry; the panel at login on request; an uninstaller listed in
; Apps & Features. scripts/package-windows defines VERSION, STAGE (the folder to install, whose
; lists of files install.nsh and uninstall.nsh it writes beside it) and OUTFILE.
;
; Silent roll-out:  orvanta-agent-setup.exe /S [/AUTOSTART] [/SERVICE] [/D=C:\path]
; Silent removal:   "C:\Program Files\ORVANTA Agent\uninstall.exe" /S
; Over an installed version it replaces that one and keeps its StartUp entry and its service
; (upgrade.nsh, service.nsh); the running panels end first and start again after (panels.nsh).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "ORVANTA Agent"
!define PANEL_LINK "ORVANTA控制面板.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\orvanta-agentd"

Name "ORVANTA控制面板"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "panels.nsh"

!define MUI_ICON "orvanta-agent.ico"
!define MUI_UNICON "orvanta-agent.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

Section "-Replace the installed version"
  Call ReplaceInstalledVersion
SectionEnd

Section "ORVANTA控制面板与 orvanta-agentd" SecPrograms
  SectionIn RO
  SetShellVarContext all
  !include "${STAGE}\..\install.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Shortcuts take the working folder of the last SetOutPath: the panel finds ./resource/ there.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PANEL_LINK}" "$INSTDIR\orvanta-agent.exe"

  SetRegView 64
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ORVANTA控制面板"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvanta-agent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "登录时启动控制面板" SecAutostart
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMSTARTUP\${PANEL_LINK}" "$INSTDIR\orvanta-agent.exe" "--autostart"
SectionEnd

; orvanta-agentd.exe as the Windows service orvanta-agentd: at boot, without a login, with its own
; settings in %ProgramData%\ORVANTA Agent\service\.agent. Without settings there it stops at once
; and waits for them.
Section /o "作为 Windows 服务运行" SecService
  nsExec::ExecToLog '"$INSTDIR\orvanta-agentd.exe" --install-service'
  Pop $0
  ${If} $0 == 0
    nsExec::ExecToLog '"$SYSDIR\net.exe" start orvanta-agentd'
    Pop $0
  ${Else}
    DetailPrint "orvanta-agentd --install-service: $0"
  ${EndIf}
SectionEnd

; A service registered before (StopService) and no longer chosen goes.
Var ServiceWasRegistered
Section "-RemoveUnchosenService"
  ${If} $ServiceWasRegistered == 1
  ${AndIfNot} ${SectionIsSelected} ${SecService}
    nsExec::ExecToLog '"$INSTDIR\orvanta-agentd.exe" --remove-service'
    Pop $0
  ${EndIf}
SectionEnd

Section "-Start what ran again"
  Call StartPanelsAgain
SectionEnd

; After the sections, whose flags they set.
!include "upgrade.nsh"
!include "service.nsh"

Function .onInit
  SetRegView 64
  Call PreselectInstalled
  Call ChooseService
  ; A silent roll-out asks for the panel at login on the command line.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; The service ends, and goes, before its program does; its folder in ProgramData stays. The
; uninstaller that an upgrade runs (/UPGRADE) leaves it registered: the new version's service
; component starts it again as the administrator configured it.
Section "-un.RemoveService"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPGRADE" $1
  ${If} ${Errors}
    nsExec::ExecToLog '"$INSTDIR\orvanta-agentd.exe" --remove-service'
    Pop $0
  ${EndIf}
SectionEnd

; Removes what the installer put there, by name, once the running panels have ended; the users'
; settings and logs in their own folders stay. Files still in use go at the next restart.
Section "Uninstall"
  Call un.EndPanels
  SetShellVarContext all
  Delete "$INSTDIR\${PANEL_START_LINK}"
  Delete "$SMPROGRAMS\${PANEL_LINK}"
  Delete "$SMSTARTUP\${PANEL_LINK}"
  !include "${STAGE}\..\uninstall.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
