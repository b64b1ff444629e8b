<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>talvik-dbinit</name>
    <message>
        <source>Usage: talvik-dbinit [--upgrade] PATH | HOST:PATH [--password-file FILE | --password-stdin]
Creates a new Talvik station database with its schema; an existing one is never touched.
With --upgrade, brings a database of an earlier version up to this one, keeping every record.
With --viewer-user NAME --viewer-password-file FILE [--viewer-role ROLE], also makes a user
that can read the reports and change nothing (the database is made first when missing).
With --backup DIR, writes today&apos;s backup of the database into DIR (talvik-YYYY-MM-DD.fbk)
and keeps the last 7 days and one backup of each of the 4 weeks before them.
With --restore FILE, makes the database anew from a backup; an existing one is refused.
A restore whose gbak says nothing for --timeout SECONDS (600) is given up; a backup that is
empty, cut short, not a backup or of a newer Firebird is refused; either way nothing is left.
</source>
        <translation>Использование: talvik-dbinit [--upgrade] ПУТЬ | ХОСТ:ПУТЬ [--password-file ФАЙЛ | --password-stdin]
Создает новую базу данных станции Talvik со схемой; существующая база никогда не изменяется.
С --upgrade обновляет базу более ранней версии до этой, сохраняя все записи.
С --viewer-user ИМЯ --viewer-password-file ФАЙЛ [--viewer-role РОЛЬ] также создает пользователя,
который может читать отчеты и ничего не может изменить (если базы нет, она сначала создается).
С --backup КАТАЛОГ записывает сегодняшнюю резервную копию базы в КАТАЛОГ (talvik-ГГГГ-ММ-ДД.fbk)
и хранит копии за последние 7 дней и по одной копии за каждую из 4 недель до них.
С --restore ФАЙЛ создает базу заново из резервной копии; существующая база не перезаписывается.
Восстановление, при котором gbak ничего не сообщает --timeout СЕКУНД (600), прерывается; пустая,
обрезанная копия, не резервная копия или копия более новой версии Firebird отвергается; в любом
случае ничего не остается.
</translation>
    </message>
    <message>
        <source>talvik-dbinit: unknown option %1</source>
        <translation>talvik-dbinit: неизвестный параметр %1</translation>
    </message>
    <message>
        <source>--backup, --restore and making or upgrading a database go one at a time</source>
        <translation>--backup, --restore и создание или обновление базы выполняются по одному за запуск</translation>
    </message>
    <message>
        <source>cannot read %1</source>
        <translation>не удается прочитать %1</translation>
    </message>
    <message>
        <source>--viewer-user needs --viewer-password-file with the user&apos;s password</source>
        <translation>для --viewer-user нужен --viewer-password-file с паролем пользователя</translation>
    </message>
    <message>
        <source>wrote %1</source>
        <translation>записан файл %1</translation>
    </message>
    <message>
        <source>--timeout needs a number of seconds</source>
        <translation>для --timeout нужно число секунд</translation>
    </message>
    <message>
        <source>restored %1 from %2</source>
        <translation>база %1 восстановлена из %2</translation>
    </message>
    <message>
        <source>The running station holds %1: set \Common\BackupDir and the station backs it up itself every night, or stop it first.</source>
        <translation>Работающая станция держит базу %1 открытой: задайте \Common\BackupDir, и станция сама будет каждую ночь делать ее резервную копию, или сначала остановите станцию.</translation>
    </message>
    <message>
        <source>%1 exists</source>
        <translation>%1 уже существует</translation>
    </message>
    <message>
        <source>created %1</source>
        <translation>создана база %1</translation>
    </message>
    <message>
        <source>Firebird keeps its users in the server&apos;s security database, which is not on this machine (Debian&apos;s firebird3.0-server makes it): make the viewer&apos;s user on the database&apos;s server, or name the database as HOST:PATH.</source>
        <translation>Firebird хранит пользователей в базе безопасности сервера, а ее на этом компьютере нет (ее создает пакет Debian firebird3.0-server): создайте пользователя просмотрщика на сервере базы или укажите базу как ХОСТ:ПУТЬ.</translation>
    </message>
    <message>
        <source>If %1 was made by an earlier version, run this again with --upgrade.</source>
        <translation>Если база %1 создана более ранней версией, запустите команду снова с --upgrade.</translation>
    </message>
</context>
<context>
    <name>talvik-hub-init</name>
    <message>
        <source>Usage: talvik-hub-init URI [ACTION]
Makes or upgrades the Talvik hub schema in the PostgreSQL database of URI (a rerun changes
nothing), then runs at most one action:
  --add-site NAME --time-zone ZONE --password-file FILE [--station-uri URI] [--station-passfile PATH]
      makes a site and its login; prints its id, then the station&apos;s settings and passfile line
      (for the hub as the stations reach it: --station-uri, else URI when it names a host)
  --add-analyst NAME --password-file FILE   a login that reads the whole chain
  --add-watcher NAME [--password-file FILE] a login of this hub&apos;s watch (talvik-hub-watch); without
                                            FILE a login through the local socket, new or existing;
                                            prints the hub&apos;s watcher group it joined
  --list-sites                              every site: id, name, zone, login, state, last push
                                            (UTC), data until (local), how far behind
  --rename-site ID --name NAME
  --set-time-zone ID --time-zone ZONE
  --set-hours ID --hours HOURS              the site&apos;s opening hours for the hub&apos;s watch, e.g.
                                            &quot;mon-fri 08:00-21:00, sat 10:00-18:00&quot; (a day not
                                            named is closed); &quot;none&quot;: open all day
  --set-password ID --password-file FILE
  --disable-site ID | --enable-site ID      out of the reports (data and login kept), or back
  --remove-site ID [--with-data]            the site and its login; its data only --with-data
  --retention-months N                      drops the monthly partitions of records older than
                                            N months (day totals stay)
  --move-site ID                            gives the site to the station last refused on its
                                            login (a station that replaces the site&apos;s computer)
  --earliest-slot YYYY-MM-DD                no site may push a slot before it (2000-01-01 at first)
The password of URI&apos;s role comes from PGPASSFILE, ~/.pgpass or PGPASSWORD; a new password from
the first line of FILE.
</source>
        <translation>Использование: talvik-hub-init URI [ДЕЙСТВИЕ]
Создает или обновляет схему концентратора Talvik в базе PostgreSQL по адресу URI (повторный
запуск ничего не меняет), затем выполняет не более одного действия:
  --add-site ИМЯ --time-zone ПОЯС --password-file ФАЙЛ [--station-uri URI] [--station-passfile ПУТЬ]
      создает объект и его учетную запись; выводит его номер, затем настройки станции и строку
      файла паролей (для концентратора, каким его видят станции: --station-uri, иначе URI, если
      в нем указан хост)
  --add-analyst ИМЯ --password-file ФАЙЛ    учетная запись, читающая данные всей сети
  --add-watcher ИМЯ [--password-file ФАЙЛ]  учетная запись наблюдения этого хаба (talvik-hub-watch);
                                            без ФАЙЛА — вход через локальный сокет, новая или
                                            существующая; выводит группу наблюдения хаба, в которую
                                            она вошла
  --list-sites                              все объекты: номер, имя, пояс, учетная запись,
                                            состояние, последняя передача (UTC), данные до
                                            (местное время), отставание
  --rename-site НОМЕР --name ИМЯ
  --set-time-zone НОМЕР --time-zone ПОЯС
  --set-hours НОМЕР --hours ЧАСЫ            часы работы объекта для наблюдения хаба, например
                                            &quot;mon-fri 08:00-21:00, sat 10:00-18:00&quot; (день,
                                            не названный в списке, выходной); &quot;none&quot;: весь день
  --set-password НОМЕР --password-file ФАЙЛ
  --disable-site НОМЕР | --enable-site НОМЕР  исключить из отчетов (данные и учетная запись
                                            сохраняются) или вернуть
  --remove-site НОМЕР [--with-data]         объект и его учетная запись; его данные только
                                            с --with-data
  --retention-months N                      удаляет месячные разделы записей старше N месяцев
                                            (дневные итоги остаются)
  --move-site НОМЕР                         передает объект станции, которой последней было
                                            отказано при входе под его учетной записью (станции,
                                            заменившей компьютер объекта)
  --earliest-slot ГГГГ-ММ-ДД                ни один объект не может передать интервал раньше
                                            этой даты (сначала 2000-01-01)
Пароль роли из URI берется из PGPASSFILE, ~/.pgpass или PGPASSWORD; новый пароль — из первой
строки ФАЙЛА.
</translation>
    </message>
    <message>
        <source>cannot read %1: %2</source>
        <translation>не удается прочитать %1: %2</translation>
    </message>
    <message>
        <source>unknown option %1</source>
        <translation>неизвестный параметр %1</translation>
    </message>
    <message>
        <source>one action a run</source>
        <translation>за один запуск выполняется одно действие</translation>
    </message>
    <message>
        <source>the password is read from --password-file FILE</source>
        <translation>пароль читается из --password-file ФАЙЛ</translation>
    </message>
    <message>
        <source>the site&apos;s zone is given by --time-zone ZONE</source>
        <translation>часовой пояс объекта задается параметром --time-zone ПОЯС</translation>
    </message>
    <message>
        <source>--rename-site needs --name NAME</source>
        <translation>для --rename-site нужен --name ИМЯ</translation>
    </message>
    <message>
        <source>--with-data goes with --remove-site</source>
        <translation>--with-data указывается вместе с --remove-site</translation>
    </message>
    <message>
        <source>a site&apos;s id or a number of months is a whole number above 0</source>
        <translation>номер объекта или число месяцев — целое число больше 0</translation>
    </message>
    <message>
        <source>the URI holds a password: put it in a passfile (PGPASSFILE) or PGPASSWORD</source>
        <translation>в URI указан пароль: поместите его в файл паролей (PGPASSFILE) или в PGPASSWORD</translation>
    </message>
    <message>
        <source>the station&apos;s settings are not printed: %1 (--station-uri)</source>
        <translation>настройки станции не выведены: %1 (--station-uri)</translation>
    </message>
    <message>
        <source>dropped %1</source>
        <translation>удален раздел %1</translation>
    </message>
    <message>
        <source>site %1 now takes the pushes of station %2</source>
        <translation>объект %1 теперь принимает данные станции %2</translation>
    </message>
    <message>
        <source>%1 watches this hub as a member of %2</source>
        <translation>%1 наблюдает за этим хабом как член группы %2</translation>
    </message>
    <message>
        <source>--set-hours needs --hours HOURS</source>
        <translation>для --set-hours нужен --hours ЧАСЫ</translation>
    </message>
</context>
<context>
    <name>talvik-hub-watch</name>
    <message>
        <source>Usage: talvik-hub-watch [URI] [--config FILE] [OPTIONS]
Watches the Talvik hub once: a site silent during its opening hours, a site whose day ended far
below the same weekday of the last 4 weeks. An alert is told once when it fires, reminded of after
a while and told once when it is over; the alerts are kept in the hub (talvik.alerts).
  --config FILE              settings (INI: [hub] uri, passfile; [rules] silent_minutes,
                             low_percent, reminder_hours; [mail] to, from; [webhook] url,
                             secret_file; [delivery] queue_dir, wait_seconds)
  --silent-minutes N         a site silent this long in its hours (30)
  --low-percent P            a day below P % of its usual (30)
  --reminder-hours H         a reminder after H hours (24; 0: none)
  --mail-to LIST             addresses, separated by commas (mail through sendmail)
  --mail-from ADDRESS
  --webhook-url URL          a signed JSON POST (X-Talvik-Signature)
  --webhook-secret-file FILE its HMAC key, a file of mode 600
  --queue-dir DIR            the channels&apos; queues
  --wait-seconds N           how long to wait for delivery (30)
The options win over the settings file. The hub&apos;s password comes from the passfile of the
settings, PGPASSFILE or ~/.pgpass.
</source>
        <translation>Использование: talvik-hub-watch [URI] [--config ФАЙЛ] [ПАРАМЕТРЫ]
Один раз проверяет хаб Talvik: объект, молчащий в часы работы, и объект, чей день закончился
намного ниже того же дня недели последних 4 недель. О тревоге сообщается один раз, когда она
возникает, с напоминанием через заданное время и один раз, когда она устранена; тревоги хранятся
в хабе (talvik.alerts).
  --config ФАЙЛ              настройки (INI: [hub] uri, passfile; [rules] silent_minutes,
                             low_percent, reminder_hours; [mail] to, from; [webhook] url,
                             secret_file; [delivery] queue_dir, wait_seconds)
  --silent-minutes N         сколько минут в часы работы объект может молчать (30)
  --low-percent P            день ниже P % от обычного (30)
  --reminder-hours H         напоминание через H часов (24; 0: без напоминаний)
  --mail-to СПИСОК           адреса через запятую (почта через sendmail)
  --mail-from АДРЕС
  --webhook-url URL          подписанный JSON POST (X-Talvik-Signature)
  --webhook-secret-file ФАЙЛ его ключ HMAC, файл с правами 600
  --queue-dir КАТАЛОГ        очереди каналов
  --wait-seconds N           сколько секунд ждать доставки (30)
Параметры важнее файла настроек. Пароль хаба берется из passfile настроек, PGPASSFILE или
~/.pgpass.
</translation>
    </message>
    <message>
        <source>--%1: &quot;%2&quot; is not a whole number</source>
        <translation>--%1: «%2» не целое число</translation>
    </message>
    <message>
        <source>the webhook&apos;s secret cannot be used: %1</source>
        <translation>секрет веб-хука нельзя использовать: %1</translation>
    </message>
    <message>
        <source>the URI holds a password: put it in a passfile</source>
        <translation>в URI есть пароль: поместите его в файл паролей (passfile)</translation>
    </message>
    <message>
        <source>%1 notices wait for the %2 channel (kept for the next run): %3</source>
        <translation>%1 уведомл. ждут канала %2 (сохранены до следующего запуска): %3</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is not a whole number</source>
        <translation>%1: «%2» не целое число</translation>
    </message>
    <message>
        <source>%1: no such setting in %2</source>
        <translation>%1: такой настройки нет (%2)</translation>
    </message>
    <message>
        <source>%1 cannot be read as a settings file</source>
        <translation>%1 не читается как файл настроек</translation>
    </message>
    <message>
        <source>no hub named (URI, or uri in [hub])</source>
        <translation>не указан хаб (URI или uri в [hub])</translation>
    </message>
    <message>
        <source>silent minutes lie from 1 to 10080</source>
        <translation>минуты молчания: от 1 до 10080</translation>
    </message>
    <message>
        <source>the low share lies from 1 to 100 %</source>
        <translation>доля низкого дня: от 1 до 100 %</translation>
    </message>
    <message>
        <source>reminder hours lie from 0 (none) to 8760</source>
        <translation>часы до напоминания: от 0 (без напоминаний) до 8760</translation>
    </message>
    <message>
        <source>the wait for delivery lies from 0 to 3600 seconds</source>
        <translation>ожидание доставки: от 0 до 3600 секунд</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a mail address</source>
        <translation>«%1» не адрес электронной почты</translation>
    </message>
    <message>
        <source>the webhook &quot;%1&quot; is not an http:// or https:// address</source>
        <translation>веб-хук «%1» не адрес http:// или https://</translation>
    </message>
    <message>
        <source>the webhook needs its secret&apos;s file (secret_file)</source>
        <translation>для веб-хука нужен файл секрета (secret_file)</translation>
    </message>
</context>
<context>
    <name>talvik-reg</name>
    <message>
        <source>usage:
  talvik-reg query KEY [/v NAME]
  talvik-reg add KEY [/v NAME] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
  talvik-reg delete KEY [/v NAME] [/f]
  talvik-reg export KEY FILE
  talvik-reg import FILE
</source>
        <translation>использование:
  talvik-reg query РАЗДЕЛ [/v ИМЯ]
  talvik-reg add РАЗДЕЛ [/v ИМЯ] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d ДАННЫЕ] [/f]
  talvik-reg delete РАЗДЕЛ [/v ИМЯ] [/f]
  talvik-reg export РАЗДЕЛ ФАЙЛ
  talvik-reg import ФАЙЛ
</translation>
    </message>
    <message>
        <source>ERROR: invalid root key %1</source>
        <translation>ОШИБКА: недопустимый корневой раздел %1</translation>
    </message>
    <message>
        <source>ERROR: %1</source>
        <translation>ОШИБКА: %1</translation>
    </message>
    <message>
        <source>%1 (Yes/No)? </source>
        <translation>%1 (Да/Нет)? </translation>
    </message>
    <message>
        <source>Usage: talvik-reg query|add|delete|export|import ...  (as Windows reg.exe)
Looks at and edits the Talvik registry (REGEDIT4 files under ~/.config/Ostrel/registry).
See man talvik-reg.
</source>
        <translation>Использование: talvik-reg query|add|delete|export|import ...  (как reg.exe в Windows)
Просмотр и правка реестра Талвик (файлы REGEDIT4 в ~/.config/Ostrel/registry).
Подробнее: man talvik-reg.
</translation>
    </message>
    <message>
        <source>ERROR: cannot read %1</source>
        <translation>ОШИБКА: не удается прочитать %1</translation>
    </message>
    <message>
        <source>The operation completed successfully.</source>
        <translation>Операция успешно завершена.</translation>
    </message>
    <message>
        <source>ERROR: the hive %1 cannot be read (%2); it is left as it is</source>
        <translation>ОШИБКА: не удается прочитать куст %1 (%2); он оставлен без изменений</translation>
    </message>
    <message>
        <source>ERROR: The system was unable to find the specified registry key or value.</source>
        <translation>ОШИБКА: не удается найти указанный раздел или параметр реестра.</translation>
    </message>
    <message>
        <source>ERROR: The system was unable to find the specified registry key.</source>
        <translation>ОШИБКА: не удается найти указанный раздел реестра.</translation>
    </message>
    <message>
        <source>ERROR: cannot write %1</source>
        <translation>ОШИБКА: не удается записать %1</translation>
    </message>
    <message>
        <source>ERROR: invalid data for %1 (only characters of code page 1251 can be stored)</source>
        <translation>ОШИБКА: недопустимые данные для %1 (сохраняются только символы кодовой страницы 1251)</translation>
    </message>
    <message>
        <source>ERROR: invalid data for %1</source>
        <translation>ОШИБКА: недопустимые данные для %1</translation>
    </message>
    <message>
        <source>Value %1 exists, overwrite</source>
        <translation>Параметр %1 уже существует. Заменить</translation>
    </message>
    <message>
        <source>The operation was cancelled.</source>
        <translation>Операция отменена.</translation>
    </message>
    <message>
        <source>ERROR: Access is denied.</source>
        <translation>ОШИБКА: отказано в доступе.</translation>
    </message>
    <message>
        <source>Delete the registry value %1</source>
        <translation>Удалить параметр реестра %1</translation>
    </message>
    <message>
        <source>Permanently delete the registry key %1</source>
        <translation>Удалить раздел реестра %1 безвозвратно</translation>
    </message>
</context>
<context>
    <name>talvik-report</name>
    <message>
        <source>no device %1 in %2</source>
        <translation>в %2 нет счетчика %1</translation>
    </message>
    <message>
        <source>database %1 not reached: %2</source>
        <translation>база данных %1 недоступна: %2</translation>
    </message>
    <message>
        <source>%1 is a hub: it reports all devices only</source>
        <translation>%1 — сервер сети: он дает отчеты только по всем счетчикам</translation>
    </message>
    <message>
        <source>%1 is a hub: each site keeps its own opening hours</source>
        <translation>%1 — сервер сети: часы работы у каждого объекта свои</translation>
    </message>
    <message>
        <source>site %1 not reached: %2</source>
        <translation>объект %1 недоступен: %2</translation>
    </message>
    <message>
        <source>%1: incomplete data: %2</source>
        <translation>%1: неполные данные: %2</translation>
    </message>
    <message>
        <source>no site %1 in the viewer&apos;s site list</source>
        <translation>в списке объектов программы просмотра нет объекта %1</translation>
    </message>
    <message>
        <source>%1 sites are described as %2: name it by its number in the list</source>
        <translation>объектов с названием %2: %1; укажите объект номером в списке</translation>
    </message>
    <message>
        <source>the viewer&apos;s site list holds no station database</source>
        <translation>в списке объектов программы просмотра нет ни одной базы данных станции</translation>
    </message>
    <message>
        <source>all sites are reported for all devices only: a device&apos;s number names different devices at different sites</source>
        <translation>по всем объектам отчет составляется только по всем счетчикам: один номер счетчика на разных объектах означает разные счетчики</translation>
    </message>
    <message>
        <source>--open-hours is for one site: each keeps its own opening hours</source>
        <translation>--open-hours — только для одного объекта: часы работы у каждого свои</translation>
    </message>
    <message>
        <source>sites not reached: </source>
        <translation>недоступны объекты: </translation>
    </message>
    <message>
        <source>bad report kind &quot;%1&quot;</source>
        <translation>неверный вид отчета «%1»</translation>
    </message>
    <message>
        <source>give --date or --from and --to, not both</source>
        <translation>укажите --date или --from и --to, но не то и другое</translation>
    </message>
    <message>
        <source>a range needs both --from and --to</source>
        <translation>для диапазона нужны и --from, и --to</translation>
    </message>
    <message>
        <source>bad date &quot;%1&quot; for --%2</source>
        <translation>неверная дата «%1» в --%2</translation>
    </message>
    <message>
        <source>the range ends before it starts</source>
        <translation>диапазон кончается раньше, чем начинается</translation>
    </message>
    <message>
        <source>the range holds %1 periods of this kind, more than %2</source>
        <translation>в диапазоне %1 периодов этого вида, больше %2</translation>
    </message>
    <message>
        <source>bad time &quot;%1&quot; for --%2</source>
        <translation>неверное время «%1» в --%2</translation>
    </message>
    <message>
        <source>bad device number &quot;%1&quot;</source>
        <translation>неверный номер счетчика «%1»</translation>
    </message>
    <message>
        <source>name one of --database, --site and --all-sites</source>
        <translation>укажите одно из --database, --site и --all-sites</translation>
    </message>
    <message>
        <source>--by-site is for --all-sites or a hub</source>
        <translation>--by-site — только для --all-sites или сервера сети</translation>
    </message>
    <message>
        <source>standard output not written</source>
        <translation>стандартный вывод не записан</translation>
    </message>
    <message>
        <source>cannot read the password file %1</source>
        <translation>не удается прочитать файл пароля %1</translation>
    </message>
    <message>
        <source>unexpected argument &quot;%1&quot;</source>
        <translation>лишний аргумент «%1»</translation>
    </message>
    <message>
        <source>--schedule takes its reports from the file alone</source>
        <translation>--schedule берет отчеты только из файла</translation>
    </message>
    <message>
        <source>bad format &quot;%1&quot;</source>
        <translation>неверный формат «%1»</translation>
    </message>
    <message>
        <source>--open-hours is not for the flat export</source>
        <translation>--open-hours не применяется к плоской выгрузке</translation>
    </message>
    <message>
        <source>the flat export reads station databases, not a hub</source>
        <translation>плоская выгрузка читает базы данных станций, а не сервер сети</translation>
    </message>
    <message>
        <source>--compare is written as csv or text</source>
        <translation>--compare записывается только в csv или text</translation>
    </message>
    <message>
        <source>bad comparison &quot;%1&quot;: week or year</source>
        <translation>неверное сравнение «%1»: week или year</translation>
    </message>
    <message>
        <source>a week back is for the day kinds and week-days</source>
        <translation>сравнение с прошлой неделей — только для отчетов за день и week-days</translation>
    </message>
    <message>
        <source>--compare is not for the flat export</source>
        <translation>--compare не применяется к плоской выгрузке</translation>
    </message>
    <message>
        <source>the receipts are left out: %1</source>
        <translation>чеки не включены в отчет: %1</translation>
    </message>
    <message>
        <source>Usage: talvik-report --kind KIND [--date DATE | --from DATE --to DATE] [--start HH:MM] [--end HH:MM]
                     (--database DB [--user NAME] [--password-file FILE | --password-stdin]
                      | --site NAME | --all-sites [--by-site])
                     [--device NUM] [--open-hours] [--compare week|year]
                     [--format csv|xlsx|pdf|text|flat-csv|flat-xlsx] [--output FILE]
       talvik-report --schedule FILE
A visit report with the figures of the report window, written whole to FILE or to standard output.
KIND: year-months, year-weeks, year-days, month-days, week-days, day-hours, day-30min, day-10min (or 0-7).
DATE: YYYY-MM-DD, DD.MM.YYYY, today or yesterday; a range gives a report for each period it touches.
Where the site has sales, CSV and text add the receipts and the conversion (receipts per 100 entries).
flat-csv, flat-xlsx: a row per site, device and slot for other programs (see man talvik-report).
Exit status: 0 written, 1 output not written, 2 bad arguments, 3 a site or database not reached.
--schedule makes and delivers the reports of FILE that are due.
See man talvik-report.
</source>
        <translation>Использование: talvik-report --kind ВИД [--date ДАТА | --from ДАТА --to ДАТА] [--start ЧЧ:ММ] [--end ЧЧ:ММ]
                     (--database БД [--user ИМЯ] [--password-file ФАЙЛ | --password-stdin]
                      | --site ИМЯ | --all-sites [--by-site])
                     [--device НОМЕР] [--open-hours] [--compare week|year]
                     [--format csv|xlsx|pdf|text|flat-csv|flat-xlsx] [--output ФАЙЛ]
       talvik-report --schedule ФАЙЛ
Отчет о посещениях с теми же числами, что в окне отчетов, записанный целиком в ФАЙЛ или на стандартный вывод.
ВИД: year-months, year-weeks, year-days, month-days, week-days, day-hours, day-30min, day-10min (или 0-7).
ДАТА: ГГГГ-ММ-ДД, ДД.ММ.ГГГГ, today или yesterday; для диапазона отчет составляется за каждый затронутый период.
Если у объекта есть продажи, CSV и text добавляют чеки и конверсию (чеков на 100 входов).
flat-csv, flat-xlsx: строка на объект, счетчик и интервал для других программ (см. man talvik-report).
Код выхода: 0 записано, 1 вывод не записан, 2 неверные аргументы, 3 объект или база данных недоступны.
--schedule составляет и отправляет отчеты из ФАЙЛА, срок которых наступил.
Подробнее: man talvik-report.
</translation>
    </message>
</context>
<context>
    <name>talvik-sales-import</name>
    <message>
        <source>Usage: talvik-sales-import --database DB [--user NAME] [--password-file FILE | --password-stdin] FILE
Imports a till&apos;s sales export into the station database DB (PATH or HOST:PATH): a CSV (&quot;;&quot;, &quot;,&quot; or tab
separated, UTF-8 or Windows-1251) or an XLSX workbook (its first sheet), a row per hour. Its first row
names the columns: the date (&quot;Дата&quot;), the hour (&quot;Час&quot;) or time (&quot;Время&quot;), the receipts (&quot;Чеки&quot;)
and, if any, the revenue (&quot;Выручка&quot;); dates dd.mm.yyyy or yyyy-mm-dd.
All or nothing: a bad line refuses the file, naming every bad line. Hours imported again replace what
was there; rows of the same hour in one file add up.
Exit status: 0 imported, 1 the file refused or unreadable, 2 bad arguments, 3 the database not reached or failing.
See man talvik-sales-import.
</source>
        <translation>Использование: talvik-sales-import --database БД [--user ИМЯ] [--password-file ФАЙЛ | --password-stdin] ФАЙЛ
Загружает выгрузку продаж кассы в базу данных станции БД (ПУТЬ или ХОСТ:ПУТЬ): CSV (разделитель «;», «,» или
табуляция, UTF-8 или Windows-1251) или книгу XLSX (ее первый лист), строка на час. Первая строка называет
столбцы: дата («Дата»), час («Час») или время («Время»), чеки («Чеки») и, если есть, выручка («Выручка»);
даты ДД.ММ.ГГГГ или ГГГГ-ММ-ДД.
Все или ничего: ошибочная строка отклоняет файл, названы все ошибочные строки. Часы, загруженные повторно,
заменяют прежние; строки одного часа в одном файле складываются.
Код выхода: 0 загружено, 1 файл отклонен или не читается, 2 неверные аргументы, 3 база данных недоступна или ошибка в ней.
Подробнее: man talvik-sales-import.
</translation>
    </message>
    <message>
        <source>name one file to import</source>
        <translation>укажите один файл для импорта</translation>
    </message>
    <message>
        <source>name the station database with --database</source>
        <translation>укажите базу данных станции в --database</translation>
    </message>
    <message>
        <source>cannot read the password file %1</source>
        <translation>не удается прочитать файл пароля %1</translation>
    </message>
    <message>
        <source>cannot read %1: %2</source>
        <translation>не удается прочитать %1: %2</translation>
    </message>
    <message>
        <source>%1: nothing imported, %2 bad lines:</source>
        <translation>%1: ничего не импортировано, ошибочных строк: %2:</translation>
    </message>
    <message>
        <source>%1: no sales rows below the first row</source>
        <translation>%1: под первой строкой нет строк продаж</translation>
    </message>
    <message>
        <source>%1 has no sales table: run talvik-dbinit --upgrade on it</source>
        <translation>в базе %1 нет таблицы продаж: обновите ее командой talvik-dbinit --upgrade</translation>
    </message>
    <message>
        <source>nothing imported: %1</source>
        <translation>ничего не импортировано: %1</translation>
    </message>
    <message>
        <source>imported %1 hours from %2 to %3, %4 receipts</source>
        <translation>импортировано часов: %1 (с %2 по %3), чеков: %4</translation>
    </message>
    <message>
        <source>date</source>
        <translation>даты</translation>
    </message>
    <message>
        <source>hour</source>
        <translation>часа</translation>
    </message>
    <message>
        <source>time</source>
        <translation>времени</translation>
    </message>
    <message>
        <source>receipts</source>
        <translation>чеков</translation>
    </message>
    <message>
        <source>revenue</source>
        <translation>выручки</translation>
    </message>
    <message>
        <source>the file is empty</source>
        <translation>файл пуст</translation>
    </message>
    <message>
        <source>line %1: two columns of the %2 (%3 and %4)</source>
        <translation>строка %1: два столбца %2 (%3 и %4)</translation>
    </message>
    <message>
        <source>date (&quot;Дата&quot;, &quot;Date&quot;)</source>
        <translation>даты («Дата», «Date»)</translation>
    </message>
    <message>
        <source>receipts (&quot;Чеки&quot;, &quot;Receipts&quot;)</source>
        <translation>чеков («Чеки», «Receipts»)</translation>
    </message>
    <message>
        <source>line %1 names no column of the %2: the first row names the columns</source>
        <translation>в строке %1 нет столбца %2: первая строка должна называть столбцы</translation>
    </message>
    <message>
        <source> and </source>
        <translation> и </translation>
    </message>
    <message>
        <source>the date &quot;%1&quot; is not dd.mm.yyyy or yyyy-mm-dd</source>
        <translation>дата «%1» — не ДД.ММ.ГГГГ и не ГГГГ-ММ-ДД</translation>
    </message>
    <message>
        <source>the hour &quot;%1&quot; is not an hour from 0 to 23</source>
        <translation>час «%1» — не час от 0 до 23</translation>
    </message>
    <message>
        <source>no hour: the date has no time and no column names the hour</source>
        <translation>нет часа: в дате нет времени, и нет столбца часа</translation>
    </message>
    <message>
        <source>the receipts &quot;%1&quot; are not a whole number from 0</source>
        <translation>чеки «%1» — не целое число от 0</translation>
    </message>
    <message>
        <source>the revenue &quot;%1&quot; is not a sum</source>
        <translation>выручка «%1» — не сумма</translation>
    </message>
    <message>
        <source>line %1: %2</source>
        <translation>строка %1: %2</translation>
    </message>
    <message>
        <source>not a readable XLSX workbook: %1</source>
        <translation>не удается прочитать книгу XLSX: %1</translation>
    </message>
</context>
</TS>
