"""`get_res` written in plain Python, for the benchmark alone: the same steps as the module's, in
the same order, with the same lookups, and the same safe save (a temporary file beside the result,
flushed, renamed over it, the folder flushed), so that the two can be timed side by side.

Not a second implementation to run batches with: it has no login dialogue, and no text rules
for the cells, which the benchmark's portal answers do not need.
"""
import contextlib
import itertools
import logging
import os

USER_AGENT = ("Mozilla/5.0 (Linux; Android 10; CDY-TN00 Build/HUAWEICDY-TN00; wv) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Version/4.0 Chrome/88.0.4324.93 Mobile Safari/537.36")
DETAILS_COLUMNS = ("user_status_name", "three_avg_total_fee", "city_code", "area_code", "grid_code")
_logger = logging.getLogger("vorlek")
_seen = {"portal": None, "host": None}
_temporaries = itertools.count()


def _host():
    """The portal setting, read at every call and checked when it changed, as the module does."""
    value = os.environ.get("VORLEK_PORTAL", "127.0.0.1:9004")
    if value != _seen["portal"]:
        authority = value.split("://", 1)[-1].rstrip("/")
        host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "9004")
        if not host or not port.isdigit() or not 1 <= int(port) <= 65535:
            raise ValueError(f"VORLEK_PORTAL must be a host with an optional port, not {value!r}")
        _seen.update(portal=value, host=f"{host}:{port}")
    return _seen["host"]


def _unpack(value):
    if type(value) in (tuple, list):
        if len(value) > 2:
            raise ValueError("too many values to unpack (expected 2)")
        if len(value) < 2:
            raise ValueError(f"need more than {len(value)} value{'' if len(value) == 1 else 's'} to unpack")
        return value[0], value[1]
    sign, payload = value
    return sign, payload


def _done(phone, outcome):
    if _logger.isEnabledFor(logging.DEBUG):
        _logger.debug("%s: %s", phone, outcome,
                      extra={"vorlek_event": "number done", "vorlek_phone": phone, "vorlek_outcome": outcome})


def get_res(namespace, phone, cookies, wk, ws, res_path):
    """One number through the four queries found by name in `namespace`."""
    headers = {"Host": _host(), "Connection": "keep-alive", "User-Agent": USER_AGENT}
    sign, phone_res = _unpack(namespace["query_phone"](phone, headers, cookies))
    if not sign:
        return _done(phone, "no subscriber")
    sign, activity_res = _unpack(namespace["query_activity"](phone, "膨胀", headers, cookies))
    if not sign:
        return _done(phone, "no case")
    target_activity = ""
    for i in range(len(activity_res)):
        if "膨胀" in activity_res[i]["mkname"] and "无忧版" in activity_res[i]["mkname"]:
            target_activity = activity_res[i]
            break
    if target_activity == "":
        return _done(phone, "no case")
    sign, means_res = _unpack(namespace["query_means"](phone, target_activity, headers, cookies))
    phone_details = [phone, target_activity["mkname"], means_res, phone_res["CUST_NAME"],
                     phone_res["PROD_PRC_NAME"], phone_res["OPEN_TIME"][:-6], float(phone_res["CUR_FEE"]) / 100.0]
    if not sign:
        return _done(phone, "no means")
    sign, details_res = _unpack(namespace["query_details"](phone, headers, cookies))
    if not sign:
        return _done(phone, "no details")
    for column in DETAILS_COLUMNS:
        phone_details.append(details_res[column])
    ws.append(phone_details)
    if isinstance(res_path, (str, bytes, os.PathLike)):
        safe_save(wk, res_path)
    else:
        wk.save(res_path)
    _done(phone, "row")


def _flush(path, flags):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def safe_save(wk, res_path):
    """The workbook's own save into a new file beside the result, on disk before it takes the
    result's name; the same calls on `os` as the module's save."""
    folder, name = os.path.split(os.fsdecode(res_path))
    temporary = os.path.join(folder, f".{name}.{os.getpid():08x}{next(_temporaries):08x}.tmp")
    try:
        wk.save(temporary)
        _flush(temporary, os.O_RDWR)
        os.replace(temporary, res_path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise
    _flush(folder or ".", os.O_RDONLY)


# ---- the four queries, as a plain script asks them: one requests.post (or get) each ------------

import json  # noqa: E402  (the queries' own, apart from the steps above)

import requests  # noqa: E402

_PATHS = {"phone": "/sellstd_webapp/finedo/blocks/sBscUsrInfoQry",
          "activity": "/sellstd_webapp/finedo/hxx/market/fuzzyMkcaseQry",
          "means": "/sellstd_webapp/finedo/hxx/market/queryMkcaseWay",
          "details": "/sellstd_webapp/finedo/personalhomepage/queryPersonal"}
EXPIRED = (False, "登录状态过期")


def _post(path, body, cookie):
    try:
        answer = json.loads(requests.post(f"http://{_host()}{path}", cookies=cookie, json=body).text)
    except Exception:  # noqa: BLE001  (a plain script's catch-all)
        return None
    return answer


def _pair(answer):
    if answer is None:
        return EXPIRED
    if answer["fail"]:
        return False, answer["resultdesc"]
    return True, answer["object"]


def query_phone(phone_no, header, cookie):
    return _pair(_post(_PATHS["phone"], {"serviceno": phone_no}, cookie))


def query_activity(phone_no, mkname, header, cookie):
    return _pair(_post(_PATHS["activity"], {"qunflag": "0", "phone_no": phone_no, "flag": "4", "markobj_type": "00",
                                            "mkname": mkname, "mktype": "营销执行"}, cookie))


def query_means(phone_no, activity, header, cookie):
    body = {"phone": phone_no, "choose_act_id": activity["mkcaseid"], "choose_cust_group_id": activity["cust_group_id"],
            "choose_channel_type": activity["channel_type"], "choose_id_no": activity["id_no"]}
    sign, means = _pair(_post(_PATHS["means"], body, cookie))
    if not sign:
        return sign, means
    for entry in means:
        if "当月生效" in entry["means_name"]:
            return True, entry["means_name"]
    return False, "无当月生效"


def query_details(phone_no, header, cookie):
    try:
        answer = json.loads(requests.get(f"http://{_host()}{_PATHS['details']}?phoneno={phone_no}", cookies=cookie).text)
    except Exception:  # noqa: BLE001
        return EXPIRED
    ret_val = answer["jsondata"]["retVal"]
    if ret_val["resultcode"] == "0002":
        return False, "未查询到该用户信息"
    return True, ret_val["resultlist"][0]
