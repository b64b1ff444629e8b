// The door screen: green "Входите" (amber when almost full) or red
// "Пожалуйста, подождите" with the figure, from /api/v1/occupancy every few
// seconds; dark with a quiet "Закрыто" outside the opening hours. Its token
// comes in the address's fragment (/display#token=...), which the browser
// never sends to the server or puts in a log.
'use strict';

(() => {
  const PERIOD_MS = 3000;
  const SHIFT_MS = 60000;
  const $ = (id) => document.getElementById(id);
  // The token as written: a '+' in it stays a '+' (URLSearchParams would make it a blank).
  const token = (() => {
    const match = /(?:^|&)token=([^&]*)/.exec(location.hash.slice(1));
    if (!match) return null;
    try {
      return decodeURIComponent(match[1]);
    } catch (e) {
      return match[1];
    }
  })();

  const number = (v) => v.toLocaleString('ru-RU');

  // The largest type, up to a share of the window's height, at which the
  // line stays within its box: as wide as the box, and no higher than that
  // share (a line may wrap between words, never inside one).
  const SHARES = {word: 0.2, figure: 0.3, note: 0.08};
  function fit() {
    const height = window.innerHeight;
    for (const [id, share] of Object.entries(SHARES)) {
      const line = $(id);
      if (!line.textContent) continue;
      const most = Math.max(12, share * height);
      const fits = (size) => {
        line.style.fontSize = size + 'px';
        return line.scrollWidth <= line.clientWidth && line.scrollHeight <= most * 1.25;
      };
      let low = 8;
      let high = most;
      if (fits(high)) continue;
      while (high - low > 0.5) {
        const middle = (low + high) / 2;
        if (fits(middle)) low = middle;
        else high = middle;
      }
      fits(low);
    }
  }

  let shown = '';
  function show(kind, word, figure, note) {
    const now = [kind, word, figure, note].join('\n');
    if (now === shown) return;
    shown = now;
    document.body.className = kind;
    $('word').textContent = word;
    $('figure').textContent = figure;
    $('note').textContent = note;
    fit();
  }

  // A few pixels' step each minute round a small square, back to the start after eight.
  let step = 0;
  function shift() {
    const path = [[0, 0], [1, 0], [2, 0], [2, 1], [2, 2], [1, 2], [0, 2], [0, 1]];
    const [x, y] = path[step++ % path.length];
    document.body.style.setProperty('--shift-x', (x - 1) * 0.6 + 'vmin');
    document.body.style.setProperty('--shift-y', (y - 1) * 0.6 + 'vmin');
  }

  async function update() {
    let answer;
    try {
      answer = await TalvikApi.get('/api/v1/occupancy', token);
    } catch (e) {
      show('none', 'Нет связи со станцией', '', 'Повтор через несколько секунд');
      return;
    }
    if (answer.status === 401 || answer.status === 403) {
      show('none', 'Ключ экрана не подошёл', '', 'Проверьте ключ в адресе экрана: /display#token=…');
      return;
    }
    const o = answer.data;
    if (!o) {
      show('none', 'Станция не смогла ответить', '', 'Код ' + answer.status);
      return;
    }
    if (o.open === false) {
      show('closed', 'Закрыто', '', '');
      return;
    }
    if (!o.available) {
      show('none', 'Счёт посетителей недоступен', '', o.reason || '');
      return;
    }
    const limited = o.capacity > 0;
    // The groups of a number stay together (a no-break space between them):
    // a narrow screen breaks the figure only before or after "из".
    const figure = limited ? number(o.inside) + ' из ' + number(o.capacity) : number(o.inside);
    const free = limited ? 'Свободных мест: ' + number(Math.max(0, o.capacity - o.inside)) : '';
    if (o.state === 'full') show('wait', 'Пожалуйста, подождите', figure, 'Мест нет');
    else if (o.state === 'near') show('near', 'Входите', figure, 'Почти заполнено. ' + free);
    else show('go', 'Входите', figure, free);
  }

  window.addEventListener('hashchange', () => location.reload());
  window.addEventListener('resize', fit);
  shift();
  setInterval(shift, SHIFT_MS);
  fit();
  if (!token) show('none', 'Экран не настроен', '', 'Откройте адрес вида /display#token=КЛЮЧ');
  else TalvikApi.poll(update, PERIOD_MS);
})();
