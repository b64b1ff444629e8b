<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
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
        <source>Usage: talvik-report --kind KIND [--date DATE | --from DATE --to DATE] [--start HH:MM] [--end HH:MM]
                     (--database DB [--user NAME] [--password-file FILE | --password-stdin]
                      | --site NAME | --all-sites [--by-site])
                     [--device NUM] [--open-hours] [--format csv|xlsx|pdf|text] [--output FILE]
       talvik-report --schedule FILE
A visit report with the figures of the report window, written whole to FILE or to standard output.
KIND: year-months, year-weeks, year-days, month-days, week-days, day-hours, day-30min, day-10min (or 0-7).
DATE: YYYY-MM-DD, DD.MM.YYYY, today or yesterday; a range gives a report for each period it touches.
Exit status: 0 written, 1 output not written, 2 bad arguments, 3 a site or database not reached.
--schedule makes and delivers the reports of FILE that are due.
See man talvik-report.
</source>
        <translation>Использование: talvik-report --kind ВИД [--date ДАТА | --from ДАТА --to ДАТА] [--start ЧЧ:ММ] [--end ЧЧ:ММ]
                     (--database БД [--user ИМЯ] [--password-file ФАЙЛ | --password-stdin]
                      | --site ИМЯ | --all-sites [--by-site])
                     [--device НОМЕР] [--open-hours] [--format csv|xlsx|pdf|text] [--output ФАЙЛ]
       talvik-report --schedule ФАЙЛ
Отчет о посещениях с теми же числами, что в окне отчетов, записанный целиком в ФАЙЛ или на стандартный вывод.
ВИД: year-months, year-weeks, year-days, month-days, week-days, day-hours, day-30min, day-10min (или 0-7).
ДАТА: ГГГГ-ММ-ДД, ДД.ММ.ГГГГ, today или yesterday; для диапазона отчет составляется за каждый затронутый период.
Код выхода: 0 записано, 1 вывод не записан, 2 неверные аргументы, 3 объект или база данных недоступны.
--schedule составляет и отправляет отчеты из ФАЙЛА, срок которых наступил.
Подробнее: man talvik-report.
</translation>
    </message>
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
</context>
</TS>
