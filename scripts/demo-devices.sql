-- The demonstration's three devices, as the simulated line of demo.scenario has them on COM1.
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Главный вход', 1, 1, 1, NULL);
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Вход из паркинга', 2, 1, 1, NULL);
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Служебный вход', 3, 1, 1, NULL);
COMMIT;
