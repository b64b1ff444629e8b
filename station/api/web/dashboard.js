// The dashboard: asks for the token once (kept for the tab in
// sessionStorage), then shows /api/v1/dashboard and asks again every few
// seconds. Text from the station is only ever set as text.
'use strict';

(() => {
  const TOKEN_KEY = 'talvik.token';
  const PERIOD_MS = 5000;
  const $ = (id) => document.getElementById(id);

  const STATES = {
    normal: {text: 'Свободно', kind: 'normal'},
    near: {text: 'Почти заполнено', kind: 'near'},
    full: {text: 'Заполнено', kind: 'full'},
    none: {text: 'Нет данных', kind: 'none'},
  };
  const LINKS = {
    linked: 'на связи',
    not_linked: 'нет связи',
    unsupported: 'не поддерживается',
    port_error: 'ошибка порта',
    unknown: 'нет сведений',
  };

  let poller = null;
  let chart = null;

  const number = (v) => (v === null || v === undefined ? '—' : v.toLocaleString('ru-RU'));
  // "2026-12-13T14:05:00" -> "14:05", as the station's local time.
  const timeOf = (stamp) => (stamp ? stamp.slice(11, 16) : '');

  function setStatus(text, failing) {
    $('status').textContent = text;
    $('status').classList.toggle('failing', failing);
  }

  function clearBoard() {
    for (const id of ['inside', 'total-in', 'total-out']) $(id).textContent = '—';
    for (const id of ['capacity', 'state', 'occupancy-note']) $(id).textContent = '';
    $('device-rows').replaceChildren();
    $('meter-fill').style.width = '0';
    if (chart) {
      chart.destroy();
      chart = null;
    }
  }

  function showLogin(message) {
    if (poller) poller.stop();
    poller = null;
    clearBoard();
    $('board').hidden = true;
    $('logout').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message;
    $('login-error').hidden = !message;
    setStatus('', false);
    $('token').value = '';
    $('token').focus();
  }

  function renderOccupancy(o) {
    const state = Object.hasOwn(STATES, o.state) ? STATES[o.state] : STATES.none;
    $('inside').textContent = o.available ? number(o.inside) : '—';
    $('capacity').textContent = o.available && o.capacity > 0 ? ' из ' + number(o.capacity) : '';
    $('state').textContent = state.text;
    $('state').className = 'badge ' + state.kind;
    const share = o.available && o.capacity > 0 ? Math.min(1, o.inside / o.capacity) : 0;
    $('meter-fill').style.width = (share * 100).toFixed(1) + '%';
    $('meter-fill').className = state.kind;
    const notes = [];
    if (!o.available) {
      if (o.reason) notes.push(o.reason);
    } else {
      if (o.since) notes.push('Счёт с ' + timeOf(o.since));
      if (o.corrected) notes.push('поправлен администратором в ' + timeOf(o.corrected));
      if (o.clamped > 0) notes.push('счёт опускался ниже нуля и показан как 0 (случаев: ' + number(o.clamped) + ')');
    }
    $('occupancy-note').textContent = notes.join('; ');
  }

  function renderDevices(devices) {
    const rows = devices.map((d) => {
      const row = document.createElement('tr');
      row.dataset.number = d.number;
      const name = document.createElement('td');
      name.textContent = d.name;
      const number_ = document.createElement('span');
      number_.className = 'device-number';
      number_.textContent = ' №' + d.number;
      name.append(number_);
      const link = document.createElement('td');
      const known = Object.hasOwn(LINKS, d.link);
      link.className = 'link ' + (known ? d.link : 'unknown');
      link.textContent = known ? LINKS[d.link] : d.link;
      const cells = [name, link];
      for (const value of [d.today_in, d.today_out]) {
        const cell = document.createElement('td');
        cell.className = 'num';
        cell.textContent = number(value);
        cells.push(cell);
      }
      row.append(...cells);
      return row;
    });
    $('device-rows').replaceChildren(...rows);
  }

  function renderHours(hours) {
    if (typeof Chart === 'undefined') {
      $('chart-missing').hidden = false;
      return;
    }
    const labels = hours.map((h) => String(h.hour).padStart(2, '0'));
    const today = hours.map((h) => h.today);
    const weekAgo = hours.map((h) => h.week_ago);
    if (chart) {
      chart.data.labels = labels;
      chart.data.datasets[0].data = today;
      chart.data.datasets[1].data = weekAgo;
      chart.update('none');
      return;
    }
    chart = new Chart($('hours-chart'), {
      type: 'bar',
      data: {
        labels,
        datasets: [
          {label: 'Сегодня', data: today, backgroundColor: '#1f6f43'},
          {label: 'Неделю назад', data: weekAgo, backgroundColor: '#a9b4bd'},
        ],
      },
      options: {
        // The axis and the tooltips group thousands as the page's figures do ("1 400").
        locale: 'ru-RU',
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        plugins: {legend: {position: 'bottom'}},
        scales: {y: {beginAtZero: true, ticks: {precision: 0}}},
      },
    });
  }

  // The alerts that hold: what is wrong, since when, the passes likely missed.
  function renderAlerts(alerts) {
    const items = (alerts || []).map((a) => {
      const item = document.createElement('li');
      item.dataset.rule = a.rule;
      const title = document.createElement('strong');
      title.textContent = a.title;
      const since = document.createElement('span');
      since.className = 'note';
      since.textContent = ' с ' + (a.since ? a.since.slice(0, 16).replace('T', ' ') : '—') +
        (a.missed_passes != null ? ', вероятно не учтено проходов: ' + number(a.missed_passes) : '');
      item.append(title, since);
      item.title = a.text;
      return item;
    });
    $('alert-rows').replaceChildren(...items);
    $('alerts').hidden = items.length === 0;
  }

  function render(d) {
    $('login').hidden = true;
    $('board').hidden = false;
    $('logout').hidden = false;
    renderOccupancy(d.occupancy);
    $('total-in').textContent = number(d.total.in);
    $('total-out').textContent = number(d.total.out);
    renderDevices(d.devices);
    renderHours(d.hours);
    renderAlerts(d.alerts);
    setStatus('Данные на ' + (d.time ? d.time.slice(11, 19) : '—'), false);
  }

  async function update() {
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (!token) {
      showLogin('');
      return;
    }
    let answer;
    try {
      answer = await TalvikApi.get('/api/v1/dashboard', token);
    } catch (e) {
      setStatus('Нет связи со станцией, повтор через несколько секунд', true);
      return;
    }
    if (answer.status === 401 || answer.status === 403) {
      sessionStorage.removeItem(TOKEN_KEY);
      showLogin(answer.status === 401
        ? 'Ключ не подошёл. Проверьте его и введите снова.'
        : 'Этот ключ открывает только экран у входа. Введите ключ панели.');
      return;
    }
    if (!answer.data) {
      setStatus('Станция не смогла ответить (код ' + answer.status + '), повтор через несколько секунд', true);
      return;
    }
    render(answer.data);
  }

  function start() {
    if (poller) poller.stop();
    poller = TalvikApi.poll(update, PERIOD_MS);
  }

  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = $('token').value.trim();
    if (!token) return;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    $('login-error').hidden = true;
    setStatus('Подключение…', false);
    start();
  });
  $('logout').addEventListener('click', () => {
    sessionStorage.removeItem(TOKEN_KEY);
    showLogin('');
  });

  if (sessionStorage.getItem(TOKEN_KEY)) start();
  else showLogin('');
})();
