; The running control panels: ended before the installer replaces the programs or the uninstaller
; removes them, and started again after an installation.
;
; A panel keeps a hidden window of the class below (src/panel/quit_signals_windows.cpp); the
; message asks it to end as a confirmed quit from its tray menu does, and its answer says whether
; its agent was started. FindWindow sees the windows of the installer's own desktop only: panels
; of other sessions, a panel that does not answer or does not end, and panels of 1.0.0, which has
; no such window, are ended by force.

!define PANEL_WINDOW_CLASS "OrvantaAgentPanel"
!define PANEL_END_MESSAGE 0x401          ; WM_USER + 1
!define PANEL_ANSWER_AGENT_STARTED 2     ; 1: the agent was stopped; 0: no answer
!define PANEL_ANSWER_MS 5000
!define PANEL_END_MS 15000
!define PANEL_BACK_MS 30000
; What the installer starts the panel through: a shortcut the desktop's shell opens.
!define PANEL_START_LINK "orvanta-agent-start.lnk"

; Set by EndPanels for StartPanelsAgain: 1 when a panel answered, when one of them had its agent
; started, when a panel was ended by force.
Var PanelsAnswered
Var PanelAgentStarted
Var PanelsForced

!macro PANELS_END_FUNCTION un
Function ${un}EndPanels
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $PanelsAnswered 0
  StrCpy $PanelAgentStarted 0
  StrCpy $PanelsForced 0
  ; One panel per user; several users may share a desktop. Each answered panel is waited for
  ; until its process has ended, so the next FindWindow finds another one.
  ${Do}
    FindWindow $0 "${PANEL_WINDOW_CLASS}"
    ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i 0 r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
    ${IfThen} $2 = 0 ${|} ${ExitDo} ${|}
    SendMessage $0 ${PANEL_END_MESSAGE} 0 0 $3 /TIMEOUT=${PANEL_ANSWER_MS}
    ${If} $3 <> 0
      StrCpy $PanelsAnswered 1
      ${IfThen} $3 = ${PANEL_ANSWER_AGENT_STARTED} ${|} StrCpy $PanelAgentStarted 1 ${|}
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${PANEL_END_MS}) i .r3'
    ${Else}
      StrCpy $3 -1
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
    ${IfThen} $3 <> 0 ${|} ${ExitDo} ${|}  ; no answer, or still running: left to the force below
  ${Loop}
  ; taskkill ends with 0 when it ended something, 128 when there was nothing to end.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM orvanta-agent.exe'
  Pop $0
  ${If} $0 = 0
    StrCpy $PanelsForced 1
    DetailPrint "未按请求退出的控制面板已被强制结束。"
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro PANELS_END_FUNCTION ""
!insertmacro PANELS_END_FUNCTION "un."

; The panels ended by EndPanels, started again with the new programs: as they were when they
; answered (with --autostart when an agent was started), or as a login starts them when they
; were ended by force. Through the desktop's shell, so that the panel runs as the desktop's user
; and without the installer's elevation; without a shell on this desktop (an installation by a
; service, in session 0) nothing is started, and the panels come back at the users' next login.
Function StartPanelsAgain
  Push $0
  Push $1
  ${If} $PanelsAnswered = 1
    StrCpy $1 ""
    ${IfThen} $PanelAgentStarted = 1 ${|} StrCpy $1 "--autostart" ${|}
  ${ElseIf} $PanelsForced = 1
    SetShellVarContext all
    StrCpy $1 ""
    ${IfThen} ${FileExists} "$SMSTARTUP\${PANEL_LINK}" ${|} StrCpy $1 "--autostart" ${|}
  ${Else}
    Goto done
  ${EndIf}
  FindWindow $0 "Shell_TrayWnd"
  ${If} $0 = 0
    DetailPrint "此会话没有桌面外壳：控制面板将在下次登录时启动。"
    Goto done
  ${EndIf}
  ; The panel finds ./resource/ in its working folder, the shortcut's.
  SetOutPath "$INSTDIR"
  CreateShortcut "$INSTDIR\${PANEL_START_LINK}" "$INSTDIR\orvanta-agent.exe" $1
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${PANEL_START_LINK}"'
  ; The shell reads the shortcut after explorer.exe has handed it over: it goes once the panel
  ; is up, or after the wait.
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${PANEL_WINDOW_CLASS}"
    ${IfThen} $0 <> 0 ${|} ${ExitDo} ${|}
    Sleep 250
    IntOp $1 $1 + 250
  ${LoopUntil} $1 >= ${PANEL_BACK_MS}
  Delete "$INSTDIR\${PANEL_START_LINK}"
  done:
  Pop $1
  Pop $0
FunctionEnd
