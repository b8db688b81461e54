from tarnwick.bench import main

main()
