// The station in the browser: the sensors' live table from /sensors.json and a chart of
// any of them from /history.json, with its CSV. Everything comes from this server.
"use strict";

const Spans = [
  ["1 ч", 3600],
  ["6 ч", 6 * 3600],
  ["24 ч", 24 * 3600],
  ["7 дн", 7 * 86400],
  ["30 дн", 30 * 86400],
  ["1 год", 365 * 86400],
];
const Colors = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
  "#17becf", "#7f7f7f", "#bcbd22"];
const TablePeriodMs = 2000;
const ChartPeriodMs = 60000;
// A reading older than this is quiet, and older still silent (the rows grey with it).
const QuietSeconds = 60;
const SilentSeconds = 600;
const BusKinds = [
  ["serial", "пассивный адаптер"],
  ["ds2480b", "DS2480B (DS9097U, LinkUSB)"],
  ["w1", "ядро Linux (w1)"],
  ["owserver", "owserver"],
];
const RuNames = {
  MMMM: ["январь", "февраль", "март", "апрель", "май", "июнь", "июль", "август", "сентябрь",
    "октябрь", "ноябрь", "декабрь"],
  MMM: ["янв", "фев", "мар", "апр", "май", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"],
  WWWW: ["воскресенье", "понедельник", "вторник", "среда", "четверг", "пятница", "суббота"],
  WWW: ["Вс", "Пн", "Вт", "Ср", "Чт", "Пт", "Сб"],
};

const state = {
  sensors: [],        // the last /sensors.json
  chosen: new Map(),  // rom -> whether it is on the chart
  span: 24 * 3600,
  plot: null,
  shown: null,        // what the chart shows: {from, to, lines: [{rom, name, points}]}
  chartAsked: 0,      // the number of the last chart request, so a late answer is dropped
  session: { passwordSet: false, loginOffered: false, loggedIn: false, csrf: null },
  editing: null,      // the sensor the editor shows, as it was when it opened
};

const $ = (id) => document.getElementById(id);

function celsiusText(value) {
  return value === null || value === undefined ? "—" : `${value} °C`;
}

function ageText(seconds) {
  if (seconds < 60) return `${seconds} с`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} мин`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} ч`;
  return `${Math.floor(seconds / 86400)} дн`;
}

function limitsText(sensor) {
  if (sensor.min === null && sensor.max === null) return "—";
  return `${sensor.min ?? "…"} … ${sensor.max ?? "…"}`;
}

function displayName(sensor) {
  return sensor.name || sensor.rom;
}

function cell(row, index, text, className) {
  let td = row.cells[index];
  if (!td) {
    td = row.insertCell(index);
    if (className) td.className = className;
  }
  if (td.textContent !== text) td.textContent = text;
}

// Rows are kept by ROM and changed in place, so that the table does not jump.
function renderTable() {
  const body = $("sensors").tBodies[0];
  const now = Date.now() / 1000;
  // The bus column only where there are several buses.
  const several = new Set(state.sensors.map((s) => s.bus)).size > 1;
  $("sensors").tHead.querySelector(".bus").hidden = !several;
  state.sensors.forEach((sensor, index) => {
    let row = body.rows[index];
    if (!row || row.dataset.rom !== sensor.rom) {
      row = body.insertRow(index);
      row.dataset.rom = sensor.rom;
    }
    const age = sensor.readAt === null ? null : Math.max(0, Math.round(now - sensor.readAt));
    cell(row, 0, displayName(sensor));
    cell(row, 1, celsiusText(sensor.temperature), "number temperature");
    cell(row, 2, sensor.status);
    cell(row, 3, limitsText(sensor));
    cell(row, 4, age === null ? "нет показаний" : ageText(age), "number");
    row.classList.toggle("quiet", age === null || age > QuietSeconds);
    row.classList.toggle("silent", age === null || age > SilentSeconds);
    row.classList.toggle("out", sensor.withinLimits === false);
    busCell(row, sensor, several);
    editCell(row, sensor);
  });
  while (body.rows.length > state.sensors.length) body.deleteRow(-1);
}

// A checkbox per sensor for the chart; a new sensor starts on it.
function renderChoices() {
  const box = $("chosen");
  let changed = false;
  state.sensors.forEach((sensor, index) => {
    let label = box.querySelector(`label[data-rom="${sensor.rom}"]`);
    if (!label) {
      label = document.createElement("label");
      label.dataset.rom = sensor.rom;
      const input = document.createElement("input");
      input.type = "checkbox";
      input.checked = state.chosen.get(sensor.rom) ?? true;
      state.chosen.set(sensor.rom, input.checked);
      input.addEventListener("change", () => {
        state.chosen.set(sensor.rom, input.checked);
        loadChart();
      });
      label.append(input, document.createTextNode(""));
      box.append(label);
      changed = true;
    }
    label.style.color = Colors[index % Colors.length];
    label.lastChild.textContent = " " + displayName(sensor);
  });
  return changed;
}

function busCell(row, sensor, several) {
  cell(row, 5, String(sensor.bus ?? ""), "number bus");
  row.cells[5].hidden = !several;
}

function editCell(row, sensor) {
  let td = row.cells[6];
  if (!td) {
    td = row.insertCell(6);
    td.className = "edit";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Изменить";
    button.addEventListener("click", () => openEditor(row.dataset.rom));
    td.append(button);
  }
  td.hidden = !state.session.loggedIn;
  td.firstChild.setAttribute("aria-label", `Изменить: ${displayName(sensor)}`);
}

// Writes go as JSON with the session's CSRF token; the cookie goes by itself.
async function post(path, body) {
  const answer = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": state.session.csrf || "" },
    body: JSON.stringify(body),
  });
  let json = {};
  try {
    json = await answer.json();
  } catch (error) {
    // an answer without a body
  }
  return { ok: answer.ok, status: answer.status, json };
}

async function refreshSession() {
  try {
    const answer = await fetch("/api/session", { cache: "no-store" });
    state.session = await answer.json();
  } catch (error) {
    state.session = { passwordSet: false, loginOffered: false, loggedIn: false, csrf: null };
  }
  renderAccess();
}

function renderAccess() {
  const s = state.session;
  const note = $("read-only");
  note.hidden = s.loggedIn || s.loginOffered;
  const where = "вход возможен с этого компьютера или через обратный прокси с TLS";
  note.textContent = !s.passwordSet ? s.howTo || ""
    : s.readingLocked ? `Показания видны после входа: ${where}` : `Только просмотр: ${where}`;
  $("login").hidden = !s.loginOffered || s.loggedIn;
  $("logged-in").hidden = !s.loggedIn;
  for (const element of document.querySelectorAll(".edit")) element.hidden = !s.loggedIn;
  renderBuses();
}

// The buses after the port's, as the signed-in session lists them; edited in place and
// saved as a whole.
function renderBuses() {
  const s = state.session;
  const shown = s.loggedIn && Array.isArray(s.buses);
  $("buses").hidden = !shown;
  if (!shown) return;
  $("buses-first").textContent = s.firstPort
    ? `Первая шина — порт ${s.firstPort}; ниже — шины после неё.`
    : "Порт не выбран: шины ниже — все шины.";
  const body = $("bus-list").tBodies[0];
  body.replaceChildren();
  for (const bus of s.buses) addBusRow(bus);
}

function addBusRow(bus) {
  const row = $("bus-list").tBodies[0].insertRow();
  const kind = document.createElement("select");
  kind.setAttribute("aria-label", "Тип шины");
  for (const [value, text] of BusKinds) kind.add(new Option(text, value, false, value === bus.kind));
  const field = (value, label) => {
    const input = document.createElement("input");
    input.value = value;
    input.maxLength = 200;
    input.setAttribute("aria-label", label);
    return input;
  };
  const remove = document.createElement("button");
  remove.type = "button";
  remove.textContent = "Удалить";
  remove.addEventListener("click", () => row.remove());
  [kind, field(bus.address, "Адрес шины"), field(bus.name, "Имя шины"), remove].forEach(
    (element) => row.insertCell().append(element));
}

async function saveBuses() {
  const buses = [...$("bus-list").tBodies[0].rows].map((row) => {
    const [kind, address, name] = row.querySelectorAll("select, input");
    return { kind: kind.value, address: address.value, name: name.value };
  });
  const answer = await post("/api/buses", { buses });
  if (!answer.ok) {
    $("bus-state").textContent = `Не сохранено: ${answer.json.error || answer.status}`;
    if (answer.status === 401) refreshSession();
    return;
  }
  $("bus-state").textContent = answer.json.applied ? `Сохранено: ${answer.json.applied}` : "Сохранено";
  await refreshSession();
}

async function logIn(event) {
  event.preventDefault();
  const field = $("password");
  $("access-state").textContent = "Проверка пароля…";
  const answer = await post("/api/login", { password: field.value });
  field.value = "";
  if (answer.ok) {
    $("access-state").textContent = "";
    await refreshSession();
    await refreshTable();
    return;
  }
  $("access-state").textContent = answer.status === 401 ? "Неверный пароль"
    : `Вход не удался: ${answer.json.error || answer.status}`;
  field.focus();
}

async function logOut() {
  await post("/api/logout", {});
  await refreshSession();
  await refreshTable();
}

function openEditor(rom) {
  const sensor = state.sensors.find((s) => s.rom === rom);
  if (!sensor) return;
  state.editing = { ...sensor };
  $("edit-rom").textContent = rom;
  $("edit-name").value = sensor.name;
  $("edit-min").value = sensor.min ?? "";
  $("edit-max").value = sensor.max ?? "";
  $("edit-notify").checked = sensor.notify !== false;
  showCalibration(sensor);
  showResolution(sensor);
  $("edit-state").textContent = "";
  $("editor").showModal();
  $("edit-name").focus();
}

// The calibration as /sensors.json gives it; a sensor without one starts from ice and
// boiling water.
function showCalibration(sensor) {
  const calibration = sensor.calibration;
  const points = calibration?.points ?? [[0, 0], [100, 100]];
  $("edit-calibration").value = !calibration ? "none" : calibration.points ? "points" : "offset";
  $("edit-offset").value = calibration?.offset ?? "";
  ["edit-p1-read", "edit-p1-true", "edit-p2-read", "edit-p2-true"].forEach((id, i) => {
    $(id).value = points[i >> 1][i & 1];
  });
  $("edit-raw").textContent = sensor.raw === null || sensor.raw === undefined ? ""
    : `Датчик показывает ${sensor.raw.toFixed(1)} °C`;
}

function chosenCalibration() {
  const kind = $("edit-calibration").value;
  if (kind === "offset") return { offset: limitValue("edit-offset") };
  if (kind === "points") {
    return { points: [[limitValue("edit-p1-read"), limitValue("edit-p1-true")],
                      [limitValue("edit-p2-read"), limitValue("edit-p2-true")]] };
  }
  return null;
}

// Only for a family with a choice of resolutions.
function showResolution(sensor) {
  const resolution = sensor.resolution;
  $("edit-resolution-set").hidden = !resolution;
  if (!resolution) return;
  const box = $("edit-resolution");
  box.replaceChildren();
  const held = resolution.held ? ` (${resolution.held} бит)` : "";
  box.append(new Option(`как в датчике${held}`, ""));
  for (let bits = resolution.min; bits <= resolution.max; ++bits) {
    box.append(new Option(`${bits} бит: шаг ${0.0625 * 2 ** (12 - bits)} °C`, String(bits)));
  }
  box.value = resolution.chosen ? String(resolution.chosen) : "";
}

function chosenResolution() {
  const value = $("edit-resolution").value;
  return value === "" ? null : Number(value);
}

// Asked first: the chip's EEPROM takes a limited number of writes.
async function copyIntoEeprom() {
  const bits = chosenResolution();
  if (bits === null) {
    $("edit-state").textContent = "Сначала выберите разрешение";
    return;
  }
  if (!window.confirm("Память датчика (EEPROM) выдерживает ограниченное число записей, а у "
      + "некоторых копий датчиков — всего несколько. Программа и так задаёт разрешение при "
      + "каждом включении датчика. Записать в память датчика?")) return;
  const answer = await post("/api/resolution", { rom: state.editing.rom, bits, eeprom: true });
  $("edit-state").textContent = answer.ok ? "Запись в память датчика поручена программе"
    : `Не сохранено: ${answer.json.error || answer.status}`;
  await refreshTable();
}

function limitValue(id) {
  const text = $(id).value.trim();
  return text === "" ? null : Number(text);
}

// Only what the user changed is written: limits left as shown stay whoever's they are.
async function saveEditor(event) {
  if (event.submitter && event.submitter.value !== "save") return;
  event.preventDefault();
  const was = state.editing;
  const writes = [];
  const name = $("edit-name").value.trim();
  if (name !== was.name) writes.push(["/api/rename", { rom: was.rom, name }]);
  const min = limitValue("edit-min"), max = limitValue("edit-max");
  if (min !== was.min || max !== was.max) writes.push(["/api/limits", { rom: was.rom, min, max }]);
  const notify = $("edit-notify").checked;
  if (notify !== (was.notify !== false)) writes.push(["/api/notify", { rom: was.rom, notify }]);
  const calibration = chosenCalibration();
  if (JSON.stringify(calibration) !== JSON.stringify(was.calibration ?? null)) {
    writes.push(["/api/calibration", { rom: was.rom, calibration }]);
  }
  if (was.resolution && chosenResolution() !== (was.resolution.chosen ?? null)) {
    writes.push(["/api/resolution", { rom: was.rom, bits: chosenResolution() }]);
  }
  for (const [path, body] of writes) {
    const answer = await post(path, body);
    if (!answer.ok) {
      $("edit-state").textContent = `Не сохранено: ${answer.json.error || answer.status}`;
      if (answer.status === 401) refreshSession();
      return;
    }
  }
  $("editor").close();
  await refreshTable();
}

async function moveEdited(step) {
  const roms = state.sensors.map((s) => s.rom);
  const at = roms.indexOf(state.editing.rom);
  const to = at + step;
  if (at < 0 || to < 0 || to >= roms.length) return;
  [roms[at], roms[to]] = [roms[to], roms[at]];
  const answer = await post("/api/order", { roms });
  $("edit-state").textContent = answer.ok ? "Порядок сохранён" : `Не сохранено: ${answer.json.error || answer.status}`;
  await refreshTable();
}

async function refreshTable() {
  try {
    const answer = await fetch("/sensors.json", { cache: "no-store" });
    if (answer.status === 401) {
      // Reading is behind the login, and this browser's session is gone or was never there.
      $("state").textContent = "Показания видны после входа";
      state.sensors = [];
      renderTable();
      if (state.session.loggedIn || !state.session.readingLocked) await refreshSession();
      return;
    }
    if (!answer.ok) throw new Error(answer.status);
    state.sensors = await answer.json();
    $("state").textContent = "";
    renderTable();
    // Marks for the page's own timing (bench/web/bench_ui.py reads them).
    if (state.sensors.length > 0 && performance.getEntriesByName("gradovik-table").length === 0)
      performance.mark("gradovik-table");
    if (renderChoices() && !state.shown) loadChart();
  } catch (error) {
    $("state").textContent = "Нет связи с программой";
  }
}

function renderSpans() {
  const box = $("spans");
  for (const [label, seconds] of Spans) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = label;
    button.setAttribute("role", "radio");
    button.dataset.seconds = seconds;
    button.addEventListener("click", () => chooseSpan(seconds));
    box.append(button);
  }
  // Arrow keys move between the spans, as in any radio group.
  box.addEventListener("keydown", (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    const at = Spans.findIndex(([, seconds]) => seconds === state.span);
    const next = Spans[(at + step + Spans.length) % Spans.length][1];
    chooseSpan(next);
    box.querySelector(`[data-seconds="${next}"]`).focus();
    event.preventDefault();
  });
  markSpan();
}

function markSpan() {
  for (const button of $("spans").children) {
    const on = Number(button.dataset.seconds) === state.span;
    button.setAttribute("aria-checked", on ? "true" : "false");
    button.tabIndex = on ? 0 : -1;
  }
}

function chooseSpan(seconds) {
  state.span = seconds;
  markSpan();
  loadChart();
}

function chartWidth() {
  return Math.max(240, $("chart").clientWidth);
}

async function fetchHistory(sensor, from, to, points) {
  const query = new URLSearchParams({ rom: sensor.rom, from, to, points });
  const answer = await fetch(`/history.json?${query}`, { cache: "no-store" });
  if (!answer.ok) throw new Error(answer.status);
  const document = await answer.json();
  return { rom: sensor.rom, name: displayName(sensor), points: document.points,
    min: sensor.min, max: sensor.max,
    color: Colors[state.sensors.indexOf(sensor) % Colors.length] };
}

async function loadChart() {
  const asked = ++state.chartAsked;
  // The span ends in whole seconds: rounded up, so that the readings of this second are in it.
  const to = Math.ceil(Date.now() / 1000);
  const from = to - state.span;
  const points = Math.min(1000, chartWidth());
  const sensors = state.sensors.filter((sensor) => state.chosen.get(sensor.rom));
  $("chart-state").textContent = "Загрузка…";
  const askedAt = performance.now();
  try {
    const lines = await Promise.all(sensors.map((s) => fetchHistory(s, from, to, points)));
    if (asked !== state.chartAsked) return;
    const fetchedAt = performance.now();
    state.shown = { from, to, lines };
    drawChart();
    state.chartTiming = { span: state.span, lines: lines.length,
      fetchMs: fetchedAt - askedAt, drawnMs: performance.now() - askedAt };
    const empty = lines.every((line) => line.points.length === 0);
    $("chart-state").textContent = empty ? "Нет показаний за этот период" : "";
  } catch (error) {
    if (asked === state.chartAsked) $("chart-state").textContent = "Не удалось загрузить график";
  }
}

// uPlot wants one time axis for all lines: the union of their times. A time a line has no
// point at is left undefined (the line goes on across it); a point of nulls breaks it.
function chartData(shown) {
  const times = new Set();
  for (const line of shown.lines) for (const point of line.points) times.add(point.t);
  const xs = Array.from(times).sort((a, b) => a - b);
  const index = new Map(xs.map((t, i) => [t, i]));
  const data = [xs];
  const alone = shown.lines.length === 1;
  for (const line of shown.lines) {
    const values = { mean: new Array(xs.length), min: new Array(xs.length), max: new Array(xs.length) };
    for (const point of line.points) {
      const at = index.get(point.t);
      for (const key of ["mean", "min", "max"]) values[key][at] = point[key];
    }
    data.push(values.mean);
    if (alone) data.push(values.min, values.max);
  }
  return data;
}

// The limits of each line as a band of its colour between them.
function drawLimits(u) {
  const ctx = u.ctx;
  const { left, width, top, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  for (const line of state.shown ? state.shown.lines : []) {
    if (line.min === null && line.max === null) continue;
    const y1 = line.max === null ? top : u.valToPos(line.max, "y", true);
    const y2 = line.min === null ? top + height : u.valToPos(line.min, "y", true);
    ctx.fillStyle = line.color + "14";
    ctx.fillRect(left, y1, width, y2 - y1);
    ctx.strokeStyle = line.color;
    ctx.setLineDash([6, 4]);
    ctx.lineWidth = 1;
    for (const [value, y] of [[line.max, y1], [line.min, y2]]) {
      if (value === null) continue;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(left + width, y);
      ctx.stroke();
    }
  }
  ctx.restore();
}

// The scale takes in the limits too, so that their band always shows.
function yRange(u, low, high) {
  for (const line of state.shown ? state.shown.lines : []) {
    if (line.min !== null) low = Math.min(low ?? line.min, line.min);
    if (line.max !== null) high = Math.max(high ?? line.max, line.max);
  }
  if (low === null || high === null || low === undefined) return [0, 30];
  const pad = Math.max(0.5, (high - low) * 0.05);
  return [low - pad, high + pad];
}

// Days as 5.12, hours as 14:30, with the day where a day begins.
const DayLabel = uPlotFormat("{D}.{MM}");
const HourLabel = uPlotFormat("{HH}:{mm}");

function uPlotFormat(template) {
  let format = null;
  return (date) => (format ??= uPlot.fmtDate(template, RuNames))(date);
}

function timeLabels(u, splits, axis, space, increment) {
  return splits.map((seconds, i) => {
    const date = new Date(seconds * 1000);
    if (increment >= 86400) return DayLabel(date);
    const midnight = date.getHours() === 0 && date.getMinutes() === 0;
    return i === 0 || midnight ? `${HourLabel(date)}\n${DayLabel(date)}` : HourLabel(date);
  });
}

function drawChart() {
  const shown = state.shown;
  const alone = shown.lines.length === 1;
  const series = [{ label: "Время", value: (u, v) => (v === null ? "—" : localTime(v)) }];
  const bands = [];
  for (const line of shown.lines) {
    series.push({ label: line.name, stroke: line.color, width: 2,
      value: (u, v) => celsiusText(v === null || v === undefined ? null : Math.round(v * 100) / 100) });
    if (alone) {
      series.push({ label: "мин", stroke: line.color + "80", width: 1, value: (u, v) => celsiusText(v ?? null) });
      series.push({ label: "макс", stroke: line.color + "80", width: 1, value: (u, v) => celsiusText(v ?? null) });
      bands.push({ series: [3, 2], fill: line.color + "22" });
    }
  }
  const options = {
    width: chartWidth(),
    height: Math.min(400, Math.max(240, Math.round(window.innerHeight * 0.45))),
    series,
    bands,
    scales: { x: { time: true, range: [shown.from, shown.to] }, y: { range: yRange } },
    axes: [{ values: timeLabels }, { values: (u, splits) => splits.map((v) => `${v}°`) }],
    fmtDate: (template) => uPlot.fmtDate(template, RuNames),
    hooks: { drawClear: [drawLimits] },
  };
  if (state.plot) state.plot.destroy();
  state.plot = new uPlot(options, chartData(shown), $("chart"));
}

function two(n) {
  return String(n).padStart(2, "0");
}

// Local time with its offset, as the window's CSV writes it: 2026-05-01T14:30:00+03:00.
function localTime(seconds) {
  const d = new Date(seconds * 1000);
  const offset = -d.getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const hours = Math.floor(Math.abs(offset) / 60);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:` +
    `${two(d.getMinutes())}:${two(d.getSeconds())}${sign}${two(hours)}:${two(Math.abs(offset) % 60)}`;
}

// RFC 4180: a field with a comma, a quote or a line end goes in quotes, its quotes doubled.
function csvField(text) {
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// What the chart shows: a row per time any line has a point at, mean, minimum and maximum of
// each line, empty where it has none.
function chartCsv(shown) {
  const head = ["время"];
  for (const line of shown.lines) {
    for (const what of ["среднее", "мин", "макс"]) head.push(csvField(`${line.name} ${line.rom} ${what}`));
  }
  const rows = [head.join(",")];
  const times = new Map();
  shown.lines.forEach((line, i) => {
    for (const point of line.points) {
      if (point.mean === null) continue;
      if (!times.has(point.t)) times.set(point.t, new Array(shown.lines.length));
      times.get(point.t)[i] = point;
    }
  });
  for (const t of Array.from(times.keys()).sort((a, b) => a - b)) {
    const fields = [localTime(t)];
    for (const point of times.get(t)) {
      if (point) fields.push(point.mean, point.min, point.max);
      else fields.push("", "", "");
    }
    rows.push(fields.join(","));
  }
  return "\uFEFF" + rows.join("\r\n") + "\r\n";
}

function saveCsv() {
  if (!state.shown) return;
  const blob = new Blob([chartCsv(state.shown)], { type: "text/csv;charset=utf-8" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  const stamp = localTime(state.shown.to).slice(0, 16).replace(":", "-");
  link.download = `gradovik-${stamp}.csv`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

function start() {
  renderSpans();
  $("login").addEventListener("submit", logIn);
  $("logout").addEventListener("click", logOut);
  $("edit-form").addEventListener("submit", saveEditor);
  $("edit-up").addEventListener("click", () => moveEdited(-1));
  $("edit-down").addEventListener("click", () => moveEdited(1));
  $("edit-eeprom").addEventListener("click", copyIntoEeprom);
  $("bus-add").addEventListener("click", () => addBusRow({ kind: "serial", address: "", name: "" }));
  $("bus-save").addEventListener("click", saveBuses);
  refreshSession();
  $("csv").addEventListener("click", saveCsv);
  let resizing = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => state.plot && state.plot.setSize({ width: chartWidth(),
      height: state.plot.height }), 150);
  });
  refreshTable();
  setInterval(refreshTable, TablePeriodMs);
  setInterval(loadChart, ChartPeriodMs);
}

document.addEventListener("DOMContentLoaded", start);
