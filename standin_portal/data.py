"""Subscriber data served by the stand-in portal.

A data dict (and the JSON file it comes from) looks like::

    {
      "sessions": ["DEMO-SESSION-0001"],          # valid JSESSIONID values
      "subscribers": {
        "13800000001": {
          "note": "qualifies",                     # ignored by the portal
          "record": {...} or null,                 # basic info; null = unknown number
          "cases": [{"mkname": ..., "mkcaseid": ..., ...}, ...],
          "means": {"<mkcaseid as text>": [{"means_name": ..., ...}, ...]},
          "details": {...} or null                 # null = personal details unknown
        }
      }
    }

"note" names what a subscriber exercises: "qualifies", "no_expansion_case",
"no_wuyou_case", "no_current_month_means", "unknown_details" or
"unknown_subscriber".  In the bundled sample, 13800000000 is deliberately
absent so that it is unknown to every endpoint.
"""

import json
import os
import random
from pathlib import Path

SAMPLE_PATH = Path(__file__).with_name("sample.json")
DEFAULT_SESSION = "DEMO-SESSION-0001"

NOTES = (
    "qualifies",
    "no_expansion_case",
    "no_wuyou_case",
    "no_current_month_means",
    "unknown_details",
    "unknown_subscriber",
)


def load_data(data=None):
    """Return a data dict from a dict, a JSON file path, or None for the sample."""
    if data is None:
        data = SAMPLE_PATH
    if isinstance(data, (str, os.PathLike)):
        with open(data, encoding="utf-8") as f:
            data = json.load(f)
    if not isinstance(data, dict) or not isinstance(data.get("subscribers", {}), dict):
        raise ValueError("portal data must be a JSON object with a 'subscribers' object")
    data.setdefault("subscribers", {})
    data.setdefault("sessions", [])
    return data


_SURNAMES = "王李张刘陈杨赵黄周吴徐孙马朱胡郭何高林罗"
_GIVEN = "伟芳娜敏静丽强磊军洋勇艳杰涛明超秀英华"
_PLANS = ("5G畅享套餐128元", "5G畅享套餐98元", "4G飞享套餐58元", "4G飞享套餐38元",
          "5G智享套餐198元", "和家庭畅享套餐")
_BRANDS = ("全球通", "动感地带", "神州行")
_COUNTIES = {
    "城关区": (("城关区东岗网格", "东岗东路微网格"), ("城关区雁滩网格", "雁园路微网格")),
    "七里河区": (("七里河区西站网格", "西津西路微网格"), ("七里河区敦煌路网格", "敦煌路微网格")),
    "安宁区": (("安宁区培黎网格", "北滨河西路微网格"), ("安宁区刘家堡网格", "刘家堡微网格")),
    "西固区": (("西固区陈坪网格", "陈坪街微网格"),),
}
_OTHER_CASES = ("宽带融合提速活动", "话费返还活动", "家庭亲情网办理", "合约机以旧换新",
                "宽带新装优惠活动", "视频会员权益包")
_WUYOU_CASES = ("流量膨胀无忧版活动", "5G流量膨胀无忧版（月包）", "全球通流量膨胀无忧版专享")
_PLAIN_EXPANSION_CASES = ("流量膨胀标准版活动", "流量膨胀体验包", "流量膨胀升级版")
_FAILURES = NOTES[1:]


def synthetic(count, qualifying_ratio=0.5, seed=0):
    """Build a data dict of `count` generated subscribers ("139" + 8 digits).

    round(count * qualifying_ratio) of them qualify; the rest cycle through
    the failure kinds in NOTES so that every kind shows up once there are
    enough failing subscribers.  The same arguments give the same dict.
    """
    if count < 0 or count > 10**8:
        raise ValueError("count must be between 0 and 10**8")
    if not 0.0 <= qualifying_ratio <= 1.0:
        raise ValueError("qualifying_ratio must be between 0 and 1")
    rng = random.Random(seed)
    qualifying = round(count * qualifying_ratio)
    failures = list(_FAILURES)
    rng.shuffle(failures)
    notes = ["qualifies"] * qualifying + [
        failures[i % len(failures)] for i in range(count - qualifying)
    ]
    rng.shuffle(notes)
    numbers = rng.sample(range(10**8), count)
    subscribers = {
        f"139{number:08d}": _subscriber(rng, f"139{number:08d}", note)
        for number, note in zip(numbers, notes)
    }
    return {"sessions": [DEFAULT_SESSION], "subscribers": subscribers}


def _subscriber(rng, phone, note):
    if note == "unknown_subscriber":
        return {"note": note, "record": None, "cases": [], "means": {}, "details": None}
    id_no = "110" + phone[3:] + f"{rng.randrange(1000):03d}"
    balance = rng.randrange(-2000, 60000)
    brand = rng.choice(_BRANDS)
    record = {
        "CUST_NAME": rng.choice(_SURNAMES) + "*" + rng.choice(_GIVEN),
        "PROD_PRC_NAME": rng.choice(_PLANS),
        "OPEN_TIME": "%04d%02d%02d%02d%02d%02d" % (
            rng.randrange(2008, 2025), rng.randrange(1, 13), rng.randrange(1, 29),
            rng.randrange(24), rng.randrange(60), rng.randrange(60)),
        "CUR_FEE": str(balance) if rng.random() < 0.5 else balance,
        "ID_NO": id_no,
        "CUST_ID": "931" + phone[3:] + f"{rng.randrange(1000):03d}",
        "BRAND_NAME": brand,
        "RUN_NAME": "正常",
        "REGION_NAME": "兰州",
    }

    # Real portals are inconsistent about text versus numbers in case ids,
    # so the consumer has to cope with both.
    numeric = rng.random() < 0.25
    names = rng.sample(_OTHER_CASES, rng.randrange(3))
    if note in ("qualifies", "no_current_month_means", "unknown_details"):
        names.insert(rng.randrange(len(names) + 1), rng.choice(_WUYOU_CASES))
        if rng.random() < 0.3:
            names.append(rng.choice(_PLAIN_EXPANSION_CASES))
    elif note == "no_wuyou_case":
        names += rng.sample(_PLAIN_EXPANSION_CASES, rng.randrange(1, 3))

    cases, means = [], {}
    for index, name in enumerate(names):
        serial = 20240000000 + int(phone[3:]) % 10**6 * 10 + index
        case = {
            "mkname": name,
            "mkcaseid": serial if numeric else f"MK{serial}",
            "cust_group_id": 880000 + index if numeric else f"CG{880000 + index}",
            "channel_type": 3 if numeric else "03",
            "id_no": int(id_no) if numeric else id_no,
            "mktype": "营销执行",
            "start_date": "20240301",
            "end_date": "20241231",
        }
        cases.append(case)
        prepay = rng.choice((30, 50, 100, 200))
        current = f"预存{prepay}元送{prepay * 2}元（当月生效）"
        following = "次月生效办理"
        options = [following] if note == "no_current_month_means" else [current, following]
        rng.shuffle(options)
        means[str(case["mkcaseid"])] = [
            {"means_name": option, "means_id": f"MS{serial % 10**4:04d}{n}",
             "prepay_fee": str(prepay * 100), "eff_type": "0" if "当月" in option else "1"}
            for n, option in enumerate(options)
        ]

    if note == "unknown_details":
        details = None
    else:
        county = rng.choice(sorted(_COUNTIES))
        area, grid = rng.choice(_COUNTIES[county])
        fee = rng.randrange(1000, 30000) / 100
        details = {
            "user_status_name": "正常",
            "three_avg_total_fee": f"{fee:.2f}" if rng.random() < 0.5 else fee,
            "city_code": county,
            "area_code": area,
            "grid_code": grid,
            "brand_name": brand,
        }
    return {"note": note, "record": record, "cases": cases, "means": means, "details": details}
