// The two IP-interface calls Wine 8's iphlpapi.dll lacks. This library stands in for
// iphlpapi.dll in a test prefix: its build forwards every other export to iphlpwin.dll, a copy of
// Wine's own library, so only these two differ from what Wine does.

// The socket headers come first: the IP helper headers build on their types.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

// Callers fill Family and the interface's LUID or index after this, then call
// GetIpInterfaceEntry, which rewrites the rest of the row.
VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (row) ZeroMemory(row, sizeof *row);
}

// The metric the system picks for an interface set to an automatic metric, from its speed.
static ULONG automaticMetric(ULONG64 bitsPerSecond) {
  static const struct {
    ULONG64 atLeast;
    ULONG metric;
  } steps[] = {
      {200000000000ull, 5}, {80000000000ull, 10}, {20000000000ull, 15}, {4000000000ull, 20},
      {500000000ull, 25},   {200000000ull, 30},   {80000000ull, 35},    {20000000ull, 45},
      {4000000ull, 55},     {500000ull, 65},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    if (bitsPerSecond >= steps[i].atLeast) return steps[i].metric;
  }
  return 75;
}

// Answers from the interface's own row (GetIfEntry2, which Wine has): what a route choice needs,
// that is whether the link is up, its MTU and its metric. Settings Wine does not model keep
// their zero values.
NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  if (row->Family != AF_INET && row->Family != AF_INET6) return ERROR_INVALID_PARAMETER;
  if (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) return ERROR_INVALID_PARAMETER;

  MIB_IF_ROW2 ifRow;
  ZeroMemory(&ifRow, sizeof ifRow);
  ifRow.InterfaceLuid = row->InterfaceLuid;
  ifRow.InterfaceIndex = row->InterfaceIndex;
  const NETIO_STATUS status = GetIfEntry2(&ifRow);
  if (status != NO_ERROR) return status;

  const ADDRESS_FAMILY family = row->Family;
  ZeroMemory(row, sizeof *row);
  row->Family = family;
  row->InterfaceLuid = ifRow.InterfaceLuid;
  row->InterfaceIndex = ifRow.InterfaceIndex;
  row->NlMtu = ifRow.Mtu;
  row->Connected =
      ifRow.MediaConnectState == MediaConnectStateConnected || ifRow.OperStatus == IfOperStatusUp;
  row->UseAutomaticMetric = TRUE;
  const ULONG64 speed =
      ifRow.ReceiveLinkSpeed > ifRow.TransmitLinkSpeed ? ifRow.ReceiveLinkSpeed : ifRow.TransmitLinkSpeed;
  row->Metric = automaticMetric(speed);
  return NO_ERROR;
}
