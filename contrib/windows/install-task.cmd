@echo off
rem Registers a daily Task Scheduler task that updates the Kivscan signature database with the
rem kiv-update.exe beside this script, or removes that task again:
rem
rem   install-task.cmd [/user ACCOUNT] [/database FOLDER] [/log FILE] [/url URL] [/time HH:MM]
rem                    [/name TASK] [/xml FILE]
rem   install-task.cmd /remove [/name TASK]
rem
rem   /user ACCOUNT     run as this account: SYSTEM (the default) or a dedicated user, whose
rem                     password schtasks then asks for
rem   /database FOLDER  the database folder (default: db beside the program)
rem   /log FILE         the run log (default: kiv-update.log beside the program)
rem   /url URL          the release source (default: the program's own)
rem   /time HH:MM       the start of the hour within which the task runs each day (03:00)
rem   /name TASK        the task's name ("Kivscan database update")
rem   /xml FILE         only write the task definition to FILE; nothing is registered
rem
rem The task runs kiv-update.exe --quiet --nosettings --nouserfolder --retry-for 600 -D FOLDER
rem --log FILE [-U URL] in the program's folder every day at a random time within an hour after
rem HH:MM, and as soon as it can after a missed start; it is stopped after an hour. Registering
rem and removing a task of another account need an administrator's command prompt.
rem The task runs the program and DLLs of this folder with the account's rights: keep the folder
rem where only administrators can write, such as C:\Program Files\kiv-update.
setlocal EnableExtensions DisableDelayedExpansion

set "folder=%~dp0"
set "folder=%folder:~0,-1%"
set "program=%folder%\kiv-update.exe"
set "task=Kivscan database update"
set "account=SYSTEM"
set "database=%folder%\db"
set "log=%folder%\kiv-update.log"
set "url="
set "start=03:00"
set "xml="
set "remove="

:parse
if "%~1"=="" goto parsed
if /i "%~1"=="/remove" set "remove=1"& shift & goto parse
if "%~2"=="" goto needsvalue
if /i "%~1"=="/user" set "account=%~2"& shift & shift & goto parse
if /i "%~1"=="/database" set "database=%~f2"& shift & shift & goto parse
if /i "%~1"=="/log" set "log=%~f2"& shift & shift & goto parse
if /i "%~1"=="/url" set "url=%~2"& shift & shift & goto parse
if /i "%~1"=="/time" set "start=%~2"& shift & shift & goto parse
if /i "%~1"=="/name" set "task=%~2"& shift & shift & goto parse
if /i "%~1"=="/xml" set "xml=%~f2"& shift & shift & goto parse
echo install-task: unknown option %1 (see the comment at the top of %~nx0) 1>&2
exit /b 2
:needsvalue
echo install-task: %1 needs a value 1>&2
exit /b 2

:parsed
rem The values go into XML: &, < and the quotation marks around paths written as entities. This
rem is done with %-expansion, before delayed expansion is on: a "!" in a path then stays as it is.
set "xmlProgram=%program:&=&amp;%"
set "xmlFolder=%folder:&=&amp;%"
set "xmlDatabase=%database:&=&amp;%"
set "xmlLog=%log:&=&amp;%"
set "xmlUrl=%url:&=&amp;%"
set "xmlProgram=%xmlProgram:<=&lt;%"
set "xmlFolder=%xmlFolder:<=&lt;%"
set "xmlDatabase=%xmlDatabase:<=&lt;%"
set "xmlLog=%xmlLog:<=&lt;%"
set "xmlUrl=%xmlUrl:<=&lt;%"
set "xmlArguments=--quiet --nosettings --nouserfolder --retry-for 600 -D &quot;%xmlDatabase%&quot; --log &quot;%xmlLog%&quot;"
if defined url set "xmlArguments=%xmlArguments% -U &quot;%xmlUrl%&quot;"
for %%f in ("%log%") do set "logFolder=%%~dpf"
set "logFolder=%logFolder:~0,-1%"
set "digits=%start::=%"
if not "%start:~2,1%"==":" goto badtime
if not "%start:~5%"=="" goto badtime
if "%digits:~3%"=="" goto badtime
for /f "delims=0123456789" %%x in ("%digits%") do goto badtime
goto timeok
:badtime
echo install-task: /time needs hours and minutes, such as 03:00 1>&2
exit /b 2
:timeok

setlocal EnableDelayedExpansion
if defined remove (
    schtasks /Delete /TN "!task!" /F
    exit /b !errorlevel!
)
if not exist "!program!" (
    echo install-task: no kiv-update.exe beside this script: !program! 1>&2
    exit /b 1
)

set "definition=!xml!"
if not defined definition set "definition=%TEMP%\kiv-update-task-%RANDOM%.xml"
rem UTF-8, as the declaration says, whatever code page the console uses.
for /f "tokens=2 delims=:." %%c in ('chcp') do set "codepage=%%c"
chcp 65001 >nul
type nul > "!definition!"
>> "!definition!" echo ^<?xml version="1.0" encoding="UTF-8"?^>
>> "!definition!" echo ^<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task"^>
>> "!definition!" echo   ^<RegistrationInfo^>
>> "!definition!" echo     ^<Description^>Updates the Kivscan signature database once a day.^</Description^>
>> "!definition!" echo   ^</RegistrationInfo^>
>> "!definition!" echo   ^<Triggers^>
>> "!definition!" echo     ^<CalendarTrigger^>
>> "!definition!" echo       ^<StartBoundary^>2000-01-01T!start!:00^</StartBoundary^>
>> "!definition!" echo       ^<RandomDelay^>PT1H^</RandomDelay^>
>> "!definition!" echo       ^<ScheduleByDay^>^<DaysInterval^>1^</DaysInterval^>^</ScheduleByDay^>
>> "!definition!" echo     ^</CalendarTrigger^>
>> "!definition!" echo   ^</Triggers^>
>> "!definition!" echo   ^<Settings^>
>> "!definition!" echo     ^<MultipleInstancesPolicy^>IgnoreNew^</MultipleInstancesPolicy^>
>> "!definition!" echo     ^<DisallowStartIfOnBatteries^>false^</DisallowStartIfOnBatteries^>
>> "!definition!" echo     ^<StopIfGoingOnBatteries^>false^</StopIfGoingOnBatteries^>
>> "!definition!" echo     ^<StartWhenAvailable^>true^</StartWhenAvailable^>
>> "!definition!" echo     ^<RunOnlyIfNetworkAvailable^>true^</RunOnlyIfNetworkAvailable^>
>> "!definition!" echo     ^<ExecutionTimeLimit^>PT1H^</ExecutionTimeLimit^>
>> "!definition!" echo     ^<Priority^>7^</Priority^>
>> "!definition!" echo   ^</Settings^>
>> "!definition!" echo   ^<Actions Context="Author"^>
>> "!definition!" echo     ^<Exec^>
>> "!definition!" echo       ^<Command^>"!xmlProgram!"^</Command^>
>> "!definition!" echo       ^<Arguments^>!xmlArguments!^</Arguments^>
>> "!definition!" echo       ^<WorkingDirectory^>!xmlFolder!^</WorkingDirectory^>
>> "!definition!" echo     ^</Exec^>
>> "!definition!" echo   ^</Actions^>
>> "!definition!" echo ^</Task^>
if defined codepage chcp !codepage! >nul
if not exist "!definition!" (
    echo install-task: cannot write !definition! 1>&2
    exit /b 1
)
if defined xml exit /b 0

rem The log's folder must exist: the program refuses a log in a missing one.
if not exist "!logFolder!\" mkdir "!logFolder!"
if /i "!account!"=="SYSTEM" (
    schtasks /Create /TN "!task!" /XML "!definition!" /RU SYSTEM /F
) else (
    schtasks /Create /TN "!task!" /XML "!definition!" /RU "!account!" /RP * /F
)
set "registered=!errorlevel!"
del "!definition!" >nul 2>&1
exit /b !registered!
