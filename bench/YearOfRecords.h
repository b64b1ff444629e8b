/*
 * Creates a station database with an open connection to it, then fills it with a year of synthetic
 * counter records by one script run inside the engine. WriteYearOfRecords needs that open
 * connection, so OpenNewStationDatabase comes first.
 */
#pragma once
// The benchmarks' data: a new station database, and a year (2025) of
// 10-minute records for 32 devices (about 1.7 million rows) or fewer,
// written inside the engine.
#include "database/StationDatabase.h"
#include "platform/Firebird.h"

namespace talvik::bench {

inline void OpenNewStationDatabase(fb::Connection& c, const QString& name, const QString& password)
{
    CreateStationDatabase(name, password);
    c.DatabaseName = name;
    c.Params = {QStringLiteral("user_name=SYSDBA"), QStringLiteral("password=") + password,
                QStringLiteral("lc_ctype=WIN1251")};
    c.Open();
}

// 365 days × 32 devices × 144 ten-minute slots a day = 1,681,920 rows, the count for the default
// 32 devices only.
constexpr int kYearRecords = 365 * 32 * 144;

inline void WriteYearOfRecords(fb::Connection& c, int devices = 32)
{
    // Devices already listed by NET_NUM are kept, not duplicated; each count is MOD(D*7+S, 40), so
    // 0 to 39, e.g. device 1 at slot 2 gives 9.
    fb::ExecuteScript(c, QStringLiteral(R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE D INTEGER; DECLARE DAY_ DATE = DATE '2025-01-01'; DECLARE S INTEGER;
BEGIN
  D = 1;
  WHILE (D <= %1) DO BEGIN
    INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) SELECT 'Прибор ' || :D, :D, 1 FROM RDB$DATABASE
      WHERE NOT EXISTS (SELECT 1 FROM DEVICES WHERE NET_NUM = :D);
    D = D + 1;
  END
  WHILE (DAY_ <= DATE '2025-12-31') DO BEGIN
    D = 1;
    WHILE (D <= %1) DO BEGIN
      S = 0;
      WHILE (S < 144) DO BEGIN
        INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER)
          VALUES (:D, :DAY_, DATEADD(:S * 10 MINUTE TO TIME '00:00'), MOD(:D * 7 + :S, 40), 0);
        S = S + 1;
      END
      D = D + 1;
    END
    DAY_ = DAY_ + 1;
  END
END^)").arg(devices));
}

}  // namespace talvik::bench
