// The pages' requests to the station: the API with a bearer token, and a
// poll that asks again a few seconds after each answer, one request at a
// time, and pauses while the tab is hidden.
'use strict';

const TalvikApi = (() => {
  // The status and, when it went through, the JSON body. A failed
  // connection throws, as fetch does.
  async function get(path, token) {
    const response = await fetch(path, {
      headers: {Authorization: 'Bearer ' + token},
      cache: 'no-store',
      credentials: 'omit',
    });
    return {status: response.status, data: response.ok ? await response.json() : null};
  }

  // Runs step now and periodMs after the end of each run while the tab is
  // visible; a tab shown again runs it as soon as a period has passed since
  // the last start.
  function poll(step, periodMs) {
    let timer = null;
    let running = false;
    let stopped = false;
    let lastStart = -Infinity;

    function schedule(delay) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(run, Math.max(0, delay));
    }
    async function run() {
      timer = null;
      if (stopped || running || document.hidden) return;
      running = true;
      lastStart = performance.now();
      try {
        await step();
      } finally {
        running = false;
      }
      if (!stopped && !document.hidden) schedule(periodMs);
    }
    function onVisibility() {
      if (document.hidden) {
        if (timer !== null) clearTimeout(timer);
        timer = null;
      } else if (!running && !stopped) {
        schedule(lastStart + periodMs - performance.now());
      }
    }
    document.addEventListener('visibilitychange', onVisibility);
    run();
    return {
      stop() {
        stopped = true;
        if (timer !== null) clearTimeout(timer);
        timer = null;
        document.removeEventListener('visibilitychange', onVisibility);
      },
    };
  }

  return {get, poll};
})();
