; Installing over an installed version (an upgrade, or the same version again): its running
; programs end, its own uninstaller removes what it installed (so that no file the new version no
; longer has stays behind), and the new version installs as on a clean machine. The users'
; settings and logs live in their own folders and are not touched.

Function ReplaceInstalledVersion
  Push $0
  Push $1
  Call EndPanels
  Call StopService
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\uninstall.exe"
    ; A program still running (orvanta-agentd.exe in a console or a scheduled task) could not be
    ; replaced, and the old uninstaller would leave its files to be deleted at the next restart,
    ; the new ones by then: the installation stops, and what it ended starts again.
    ${If} ${FileExists} "$0\orvanta-agentd.exe"
      ClearErrors
      FileOpen $1 "$0\orvanta-agentd.exe" a
      ${If} ${Errors}
        StrCpy $INSTDIR $0
        Call StartPanelsAgain
        Call StartServiceAgain
        MessageBox MB_ICONSTOP|MB_OK "orvanta-agentd.exe 正在运行，无法替换。请先结束它，再重新安装。" /SD IDOK
        Abort "orvanta-agentd.exe 正在运行，安装未进行。"
      ${EndIf}
      FileClose $1
    ${EndIf}
    ; In place (_?=), so that it has ended when ExecWait returns; it cannot remove itself then.
    ExecWait '"$0\uninstall.exe" /S /UPGRADE _?=$0'
    Delete "$0\uninstall.exe"
    RMDir "$0"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Sets the components as the installed version has them: an upgrade without /AUTOSTART keeps
; the StartUp entry, and the components page shows it chosen.
Function PreselectInstalled
  SetShellVarContext all
  ${If} ${FileExists} "$SMSTARTUP\${PANEL_LINK}"
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
