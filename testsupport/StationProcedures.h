#pragma once
// The station database's own procedures and one-value queries, as tests
// and benchmarks call them on an attachment of theirs, each in a
// transaction of its own.
#include "platform/Firebird.h"

#include <QDate>
#include <QTime>

// SPC_UPDATE_DEVICES (mode 0 adds, 1 changes the device with the id); its result code.
inline int UpdateDevice(talvik::fb::Connection& c, int mode, const QVariant& name, const QVariant& net,
                        const QVariant& port, int active, const QVariant& id = {})
{
    talvik::fb::Transaction t(c);
    t.Params = {"write", "nowait", "rec_version", "read_committed"};
    talvik::fb::StoredProc sp(c, t);
    sp.SetProcName("SPC_UPDATE_DEVICES");
    sp.SetParam("I_MODE", mode);
    sp.SetParam("I_NAME", name);
    sp.SetParam("I_NET_NUM", net);
    sp.SetParam("I_PORT_NUM", port);
    sp.SetParam("I_DEV_ACTIVE", active);
    if (!id.isNull()) sp.SetParam("I_DEVICE_ID", id);
    sp.ExecProc();
    return int(sp.ParamByName("R_RESULT").AsInteger());
}

// SPC_UPDATE_COUNTERS: the record of a device's 10-minute span, replaced.
inline void UpdateCounters(talvik::fb::Connection& c, int net, const QDate& day, const QTime& time, int in, int out = 0)
{
    talvik::fb::Transaction t(c);
    t.Params = {"write", "nowait", "rec_version", "read_committed"};
    talvik::fb::StoredProc sp(c, t);
    sp.SetProcName("SPC_UPDATE_COUNTERS");
    sp.SetParam("I_NET_NUM", net);
    sp.SetParam("I_REC_DATE", day);
    sp.SetParam("I_REC_TIME", time);
    sp.SetParam("I_INCOUNTER", in);
    sp.SetParam("I_OUTCOUNTER", out);
    sp.ExecProc();
}

// The first value of a query's first row (0 without rows).
inline qint64 Scalar(talvik::fb::Connection& c, const QString& sql)
{
    talvik::fb::Transaction t(c);
    t.Params = talvik::fb::Transaction::ReadCommitted;
    t.StartTransaction();
    talvik::fb::Query q(c, t);
    q.SetSQL(sql);
    q.Open();
    return q.RecordCount() ? q.FieldAt(0, 0).AsInteger() : 0;
}
