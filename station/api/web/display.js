// The door screen: green "Входите" or red "Пожалуйста, подождите" with the
// figure, from /api/v1/occupancy every few seconds. Its token comes in the
// address's fragment (/display#token=...), which the browser never sends to
// the server or puts in a log.
'use strict';

(() => {
  const PERIOD_MS = 3000;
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

  function show(kind, word, figure, note) {
    document.body.className = kind;
    $('word').textContent = word;
    $('figure').textContent = figure;
    $('note').textContent = note;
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
    if (!o.available) {
      show('none', 'Счёт посетителей недоступен', '', o.reason || '');
      return;
    }
    const limited = o.capacity > 0;
    const figure = limited ? number(o.inside) + ' из ' + number(o.capacity) : number(o.inside);
    if (o.state === 'full') show('wait', 'Пожалуйста, подождите', figure, 'Мест нет');
    else show('go', 'Входите', figure, limited ? 'Свободных мест: ' + number(o.capacity - o.inside) : '');
  }

  window.addEventListener('hashchange', () => location.reload());
  if (!token) show('none', 'Экран не настроен', '', 'Откройте адрес вида /display#token=КЛЮЧ');
  else TalvikApi.poll(update, PERIOD_MS);
})();
