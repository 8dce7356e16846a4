; The Windows installer: both programs with the DLLs, plugins and files they load, in one folder
; under Program Files; a Start-menu entry; the panel at login on request; an uninstaller listed in
; Apps & Features. scripts/package-windows defines VERSION, STAGE (the folder to install, whose
; lists of files install.nsh and uninstall.nsh it writes beside it) and OUTFILE.
;
; Silent roll-out:  orvanta-agent-setup.exe /S [/AUTOSTART] [/SERVICE] [/D=C:\path]
; Silent removal:   "C:\Program Files\ORVANTA Agent\uninstall.exe" /S

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "ORVANTA Agent"
!define PANEL_LINK "ORVANTA控制面板.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "ORVANTA控制面板"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define MUI_ICON "orvanta-agent.ico"
!define MUI_UNICON "orvanta-agent.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; A registered service is stopped before its program is replaced; the service component starts
; it again.
!include "StrFunc.nsh"
${StrStr}
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\orvanta-agentd"
Var ServiceWasRegistered
Section "-StopService"
  SetRegView 64
  ClearErrors
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    StrCpy $ServiceWasRegistered 1
    nsExec::ExecToLog '"$SYSDIR\sc.exe" stop orvanta-agentd'
    Pop $0
    ; sc asks and returns: the stop is waited for, up to the agent's stop grace and a little more.
    StrCpy $1 0
    ${Do}
      nsExec::ExecToStack '"$SYSDIR\sc.exe" query orvanta-agentd'
      Pop $0
      Pop $2
      ${StrStr} $3 $2 "STOPPED"
      ${If} $3 != ""
      ${OrIf} $1 >= 100
        ${ExitDo}
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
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

; A service registered before and no longer chosen goes.
Section "-RemoveUnchosenService"
  ${If} $ServiceWasRegistered == 1
  ${AndIfNot} ${SectionIsSelected} ${SecService}
    nsExec::ExecToLog '"$INSTDIR\orvanta-agentd.exe" --remove-service'
    Pop $0
  ${EndIf}
SectionEnd

; The service component: asked for by /SERVICE, and kept on a machine where it is registered.
Function ChooseService
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SERVICE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
  ClearErrors
  ReadRegStr $1 HKLM "${SERVICE_KEY}" "ImagePath"
  ${IfNot} ${Errors}
    SectionSetFlags ${SecService} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  Call ChooseService
  ; A silent roll-out asks for the panel at login on the command line.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; The service ends, and goes, before its program does; its folder in ProgramData stays.
Section "-un.RemoveService"
  nsExec::ExecToLog '"$INSTDIR\orvanta-agentd.exe" --remove-service'
  Pop $0
SectionEnd

; Removes what the installer put there, by name; the users' settings and logs in their own
; folders stay. Files still in use (a panel still running) go at the next restart.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PANEL_LINK}"
  Delete "$SMSTARTUP\${PANEL_LINK}"
  !include "${STAGE}\..\uninstall.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  SetRegView 64
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
